/*
 * Uses up the process's descriptors by setting the soft limit a little above the lowest free
 * number and opening /dev/null until that fails. Spare frees one slot, and Release closes the rest
 * and restores the saved limit.
 */
#include "DescriptorFiller.h"

#include <fcntl.h>
#include <unistd.h>

namespace quintor::test {

TDescriptorFiller::TDescriptorFiller() {
  ::getrlimit(RLIMIT_NOFILE, &fSaved);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  rlimit low = fSaved;
  // open returns the lowest free number, so a probe of 10 gives a limit of 42 and 41 as the
  // highest descriptor.
  low.rlim_cur = static_cast<rlim_t>(probe) + 32;
  fLowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  for (;;) {
    int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) break;
    fDescriptors.push_back(descriptor);
  }
}

void TDescriptorFiller::Spare() {
  if (fDescriptors.empty()) return;
  ::close(fDescriptors.back());
  fDescriptors.pop_back();
}

void TDescriptorFiller::Release() {
  for (int descriptor : fDescriptors) ::close(descriptor);
  fDescriptors.clear();
  if (fLowered) ::setrlimit(RLIMIT_NOFILE, &fSaved);
  // Makes the destructor's call do nothing after an explicit Release.
  fLowered = false;
}

}  // namespace quintor::test
