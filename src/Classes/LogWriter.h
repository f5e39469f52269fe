#pragma once

// Appends every log message on the bus to the day's file in the log folder: one JSON object
// per line, CR LF, the file named after the message's own time stamp ("yyyy-mm-dd.log").

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Classes/SharedRecords.h"
#include "Classes/SimpleMQ.h"

namespace quintor {

// How late a log sink may take its lines, collecting them meanwhile.
inline constexpr int64_t LogCollectMs = 20;

// Threads: writes on the writer's own receiver thread; the constructor and destructor on the
// owner's thread. Nobody calls it directly.
class TLogWriter {
 public:
  TLogWriter(TSimpleMQBus& iMessageBus, const std::string& iFolder);
  // Writes every line the bus has delivered to the writer; later ones are dropped.
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  // "yyyy-mm-dd.log" of the time stamp's local calendar day.
  static std::string FileNameOf(TDateTime iTimestamp);

  // Lines less severe than iLevel are not written (llDebug: every line); any thread.
  void SetMinimumLevel(TLogLevel iLevel) { fMinimumLevel.store(iLevel); }
  size_t GetQueueCount() const { return fReceiver->GetQueueCount(); }
  const TSimpleMQThreadReceiver& GetReceiver() const { return *fReceiver; }

  // Deletes the daily files ("yyyy-mm-dd.log") of iFolder whose day lies iKeepDays or more days
  // before the local day of iNow, so that iKeepDays days (today included) stay; iKeepDays 0
  // deletes nothing. Other files are left alone. Returns one text per file that could not be
  // deleted (or the folder that could not be read).
  static std::vector<std::string> DeleteOldFiles(const std::string& iFolder, int iKeepDays, TDateTime iNow);

 private:
  // Adds the line to the buffer of its day's file; a line of another day first writes out the
  // buffer of the day before.
  void Buffer(const TLogMessage& iMessage);
  // Writes the buffer out. What the file does not take (a full disk, a file it cannot open)
  // stays buffered for the next turn, whole lines only, bounded: the file never keeps a torn
  // line and loses nothing that could be written later. Nothing is reported.
  void Flush();
  // After a write that stopped after iWritten bytes of the buffer.
  void KeepUnwritten(size_t iWritten);
  // Drops the oldest buffered lines of a backlog grown past its bound.
  void TrimBacklog();
  bool OpenFileIsCurrent() const;
  void CloseFile();

  std::string fFolder;  // with a trailing delimiter
  // The lines the receiver took in one turn, all of one day, written when the turn ends (or
  // when a line of another day comes), so a burst costs one write per turn, not per line.
  std::string fBuffer;
  // The day of the buffered lines and its file; the day is told from the time stamp by
  // arithmetic, the name formatted only when the day changes.
  int64_t fBufferDay = INT64_MIN;
  std::string fBufferPath;
  // The day's file stays open between turns. Its inode is compared with the name's once per
  // write: someone may have rotated or deleted the file.
  int fFile = -1;
  std::string fFilePath;
  // A file left with a torn line (it could not be cut back): the next write starts a new line.
  std::string fTornPath;
  dev_t fFileDevice = 0;
  ino_t fFileInode = 0;
  std::atomic<TLogLevel> fMinimumLevel{llDebug};
  std::unique_ptr<TSimpleMQThreadReceiver> fReceiver;  // last member: stopped first
};

}  // namespace quintor
