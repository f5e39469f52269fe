#pragma once

// Appends every log message on the bus to the day's file in the log folder: one JSON object
// per line, CR LF, the file named after the message's own time stamp ("yyyy-mm-dd.log").

#include <memory>
#include <string>

#include "Classes/SharedRecords.h"
#include "Classes/SimpleMQ.h"

namespace quintor {

// Threads: writes on the writer's own receiver thread; the constructor and destructor on the
// owner's thread. Nobody calls it directly.
class TLogWriter {
 public:
  TLogWriter(TSimpleMQBus& iMessageBus, const std::string& iFolder);
  // Messages not yet written are dropped.
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  // "yyyy-mm-dd.log" of the time stamp's local calendar day.
  static std::string FileNameOf(TDateTime iTimestamp);

 private:
  // Raises EFileError when the line cannot be written; that line is lost.
  void Write(const TLogMessage& iMessage);
  bool OpenFileIsCurrent(const std::string& iPath) const;
  void CloseFile();

  std::string fFolder;  // with a trailing delimiter
  // The day's file stays open between messages; every line is written with one write() call,
  // so nothing waits in a buffer.
  int fFile = -1;
  std::string fFilePath;
  std::unique_ptr<TSimpleMQThreadReceiver> fReceiver;  // last member: stopped first
};

}  // namespace quintor
