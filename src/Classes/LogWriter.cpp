#include "Classes/LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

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
  // Lines a few milliseconds late, in batches: a busy converter no longer wakes the writer for
  // every line it logs.
  fReceiver->CollectFor(LogCollectMs);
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
  if (!LogLevelPasses(iMessage.Level, fMinimumLevel.load(std::memory_order_relaxed))) return;
  int64_t day = DayOf(iMessage.Timestamp);
  if (day != fBufferDay || day == INT64_MIN) {
    std::string path = fFolder + FileNameOf(iMessage.Timestamp);
    if (path != fBufferPath) {
      Flush();
      // What the earlier day's file would not take is lost: one backlog, for one file.
      fBuffer.clear();
      fBufferPath = std::move(path);
    }
    fBufferDay = day;
  }
  iMessage.AppendJSon(fBuffer);
  fBuffer += "\r\n";
  if (fBuffer.size() >= MaxBufferBytes) Flush();
}

std::vector<std::string> TLogWriter::DeleteOldFiles(const std::string& iFolder, int iKeepDays, TDateTime iNow) {
  namespace fs = std::filesystem;
  std::vector<std::string> errors;
  if (iKeepDays <= 0) return errors;
  // Names compare as dates: "yyyy-mm-dd.log" of the oldest day kept.
  std::string oldestKept = FileNameOf(iNow - (iKeepDays - 1));
  std::error_code ec;
  fs::directory_iterator it(iFolder, ec), end;
  if (ec) {
    errors.push_back(Format("Cannot read the log folder %s: %s", iFolder, ec.message()));
    return errors;
  }
  for (; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool daily = name.size() == 14 && name.compare(10, 4, ".log") == 0 && name[4] == '-' && name[7] == '-';
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) daily = daily && name[i] >= '0' && name[i] <= '9';
    if (!daily || name >= oldestKept) continue;
    std::error_code removeError;
    if (!fs::remove(it->path(), removeError) && removeError)
      errors.push_back(Format("Cannot delete the old log file %s: %s", it->path().string(), removeError.message()));
  }
  if (ec) errors.push_back(Format("Cannot read the log folder %s: %s", iFolder, ec.message()));
  return errors;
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
      // Tried again with the next turn's lines.
      TrimBacklog();
      return;
    }
    fFile = file;
    fFilePath = fBufferPath;
    fFileDevice = opened.st_dev;
    fFileInode = opened.st_ino;
  }
  if (fTornPath == fFilePath) {
    // A line cut off earlier could not be taken back: ours start on a fresh line.
    fBuffer.insert(0, "\r\n");
    fTornPath.clear();
  }
  size_t done = 0;
  while (done < fBuffer.size()) {
    ssize_t written = ::write(fFile, fBuffer.data() + done, fBuffer.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  if (done < fBuffer.size()) {
    KeepUnwritten(done);
    return;
  }
  fBuffer.clear();
  // A burst's buffer would otherwise keep its room for good.
  if (fBuffer.capacity() > MaxBufferBytes) std::string().swap(fBuffer);
}

void TLogWriter::KeepUnwritten(size_t iWritten) {
  // The lines written whole stay in the file; the one cut off is taken back out of it (we are
  // its only writer) and waits with the rest for the next turn, when the disk may have room.
  size_t lineStart = iWritten == 0 ? 0 : fBuffer.rfind('\n', iWritten - 1) + 1;  // npos + 1 is 0
  if (iWritten > lineStart) {
    struct stat now;
    bool takenBack = ::fstat(fFile, &now) == 0 && now.st_size >= static_cast<off_t>(iWritten - lineStart) &&
                     ::ftruncate(fFile, now.st_size - static_cast<off_t>(iWritten - lineStart)) == 0;
    if (!takenBack) fTornPath = fFilePath;
  }
  fBuffer.erase(0, lineStart);
  // The next turn opens the file afresh (it may have been moved to make room).
  CloseFile();
  TrimBacklog();
}

void TLogWriter::TrimBacklog() {
  if (fBuffer.size() <= MaxBufferBytes) return;
  // A disk that stays full must not grow the writer: the oldest lines go, whole, down to half
  // the bound, so a full disk costs one failed write per half a buffer of new lines.
  size_t cut = fBuffer.find('\n', fBuffer.size() - MaxBufferBytes / 2);
  fBuffer.erase(0, cut == std::string::npos ? fBuffer.size() : cut + 1);
}

}  // namespace quintor
