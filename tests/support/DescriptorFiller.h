#pragma once

#include <sys/resource.h>

#include <vector>

namespace quintor::test {

// Lowers the soft limit of descriptors and fills the table up to it, so the next accept or
// socket call fails with EMFILE; gives everything back when it goes, also after a failed
// assertion.
class TDescriptorFiller {
 public:
  TDescriptorFiller();
  ~TDescriptorFiller() { Release(); }
  TDescriptorFiller(const TDescriptorFiller&) = delete;
  TDescriptorFiller& operator=(const TDescriptorFiller&) = delete;

  bool Full() const { return fLowered && !fDescriptors.empty(); }
  // One descriptor for the caller's next socket.
  void Spare();
  void Release();

 private:
  rlimit fSaved{};
  bool fLowered = false;
  std::vector<int> fDescriptors;
};

}  // namespace quintor::test
