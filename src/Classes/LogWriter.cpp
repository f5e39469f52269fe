#include "Classes/LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Classes/Exceptions.h"

namespace quintor {

TLogWriter::TLogWriter(TSimpleMQBus& iMessageBus, const std::string& iFolder) : fFolder(iFolder) {
  if (fFolder.empty() || fFolder.back() != '/') fFolder += '/';
  fReceiver = std::make_unique<TSimpleMQThreadReceiver>(iMessageBus);
  fReceiver->SubscribeData<TLogMessage>([this](TSimpleMQReceiver&, const TLogMessage& iMessage) { Write(iMessage); });
}

TLogWriter::~TLogWriter() {
  fReceiver.reset();
  CloseFile();
}

std::string TLogWriter::FileNameOf(TDateTime iTimestamp) {
  auto parts = DecodeDateTime(iTimestamp);
  return Format("%04d-%02d-%02d.log", parts.Year, parts.Month, parts.Day);
}

bool TLogWriter::OpenFileIsCurrent(const std::string& iPath) const {
  if (fFile < 0 || iPath != fFilePath) return false;
  // Someone may have rotated or deleted the file; writing on into the old inode would lose
  // the lines, so compare what the name points at now with what we hold.
  struct stat byName, byHandle;
  if (::stat(iPath.c_str(), &byName) != 0 || ::fstat(fFile, &byHandle) != 0) return false;
  return byName.st_dev == byHandle.st_dev && byName.st_ino == byHandle.st_ino;
}

void TLogWriter::CloseFile() {
  if (fFile >= 0) ::close(fFile);
  fFile = -1;
  fFilePath.clear();
}

void TLogWriter::Write(const TLogMessage& iMessage) {
  std::string path = fFolder + FileNameOf(iMessage.Timestamp);
  std::string line = iMessage.ToPersistentObject()->AsJSon(false, true);
  line += "\r\n";

  if (!OpenFileIsCurrent(path)) {
    CloseFile();
    int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0) throw EFileError(Format("Cannot open file \"%s\". %s", path, std::strerror(errno)));
    fFile = file;
    fFilePath = path;
  }
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fFile, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      int error = errno;
      // The next message starts over with a fresh open.
      CloseFile();
      throw EFileError(Format("Cannot write file \"%s\". %s", path, std::strerror(error)));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace quintor
