#include "Classes/LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "Classes/Exceptions.h"

namespace quintor {

namespace {

constexpr int64_t MillisecondsPerDay = 86400000;
// Enough to keep a burst to a few writes, small enough to stay in the cache.
constexpr size_t MaxBufferBytes = 256 * 1024;

// The day number of the file a time stamp belongs to, rounded to the millisecond as
// DecodeDateTime rounds it for the file name; INT64_MIN for a time stamp that is no number.
int64_t DayOf(TDateTime iTimestamp) {
  if (!std::isfinite(iTimestamp) || std::fabs(iTimestamp) > 1e9) return INT64_MIN;
  double whole = std::trunc(iTimestamp);
  int64_t day = static_cast<int64_t>(whole);
  if (std::llround(std::fabs(iTimestamp - whole) * MillisecondsPerDay) >= MillisecondsPerDay)
    day += iTimestamp >= 0 ? 1 : -1;
  return day;
}

}  // namespace

TLogWriter::TLogWriter(TSimpleMQBus& iMessageBus, const std::string& iFolder) : fFolder(iFolder) {
  if (fFolder.empty() || fFolder.back() != '/') fFolder += '/';
  fReceiver = std::make_unique<TSimpleMQThreadReceiver>(
      iMessageBus, [this] { Flush(); }, true);
  fReceiver->SubscribeData<TLogMessage>([this](TSimpleMQReceiver&, const TLogMessage& iMessage) { Buffer(iMessage); });
}

TLogWriter::~TLogWriter() {
  // The receiver writes every line the bus delivered to it before it ends.
  fReceiver.reset();
  Flush();
  CloseFile();
}

std::string TLogWriter::FileNameOf(TDateTime iTimestamp) {
  auto parts = DecodeDateTime(iTimestamp);
  return Format("%04d-%02d-%02d.log", parts.Year, parts.Month, parts.Day);
}

void TLogWriter::Buffer(const TLogMessage& iMessage) {
  int64_t day = DayOf(iMessage.Timestamp);
  if (day != fBufferDay || day == INT64_MIN) {
    std::string path = fFolder + FileNameOf(iMessage.Timestamp);
    if (path != fBufferPath) {
      Flush();
      fBufferPath = std::move(path);
    }
    fBufferDay = day;
  }
  fBuffer += iMessage.ToPersistentObject()->AsJSon(false, true);
  fBuffer += "\r\n";
  if (fBuffer.size() >= MaxBufferBytes) Flush();
}

bool TLogWriter::OpenFileIsCurrent() const {
  if (fFile < 0 || fBufferPath != fFilePath) return false;
  struct stat byName;
  if (::stat(fFilePath.c_str(), &byName) != 0) return false;
  return byName.st_dev == fFileDevice && byName.st_ino == fFileInode;
}

void TLogWriter::CloseFile() {
  if (fFile >= 0) ::close(fFile);
  fFile = -1;
  fFilePath.clear();
}

void TLogWriter::Flush() {
  if (fBuffer.empty()) return;
  if (!OpenFileIsCurrent()) {
    CloseFile();
    int file = ::open(fBufferPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat opened;
    if (file >= 0 && ::fstat(file, &opened) != 0) {
      ::close(file);
      file = -1;
    }
    if (file < 0) {
      fBuffer.clear();
      return;
    }
    fFile = file;
    fFilePath = fBufferPath;
    fFileDevice = opened.st_dev;
    fFileInode = opened.st_ino;
  }
  const char* data = fBuffer.data();
  size_t left = fBuffer.size();
  while (left > 0) {
    ssize_t written = ::write(fFile, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // The next buffer starts over with a fresh open.
      CloseFile();
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  fBuffer.clear();
  // A burst's buffer would otherwise keep its room for good.
  if (fBuffer.capacity() > MaxBufferBytes) std::string().swap(fBuffer);
}

}  // namespace quintor
