#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "Classes/SharedRecords.h"
#include "Classes/SimpleMQ.h"
#include "TestSupport.h"

namespace quintor::test {

// Records the log lines, parameter states and sub-states that travel on a bus.
class TBusRecorder {
 public:
  explicit TBusRecorder(TSimpleMQBus& iBus);

  std::vector<TLogMessage> Logs();
  std::vector<TParameterStateChangeMessage> States();
  std::vector<TConnectionSubStateMessage> SubStates();
  std::vector<TSetParameterValueMessage> SetRequests();
  // Every log text as "Level: Text".
  std::vector<std::string> LogTexts();
  bool HasLog(const std::string& iText);
  size_t CountLog(const std::string& iText);
  bool WaitForLog(const std::string& iText, std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  bool WaitForStates(size_t iCount, std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  // Until iConnection has published iParameter with a value whose text is iValue.
  bool WaitForState(const std::string& iConnection, const std::string& iParameter, const std::string& iValue,
                    std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  // Publishes a marker log line and waits for it: whatever this thread published on the bus
  // before has then been recorded too (the bus keeps each receiver's order).
  bool Flush(std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  void Clear();

 private:
  TSimpleMQBus& fBus;
  std::atomic<int> fMarkers{0};
  std::mutex fLock;
  std::vector<TLogMessage> fLogs;
  std::vector<TParameterStateChangeMessage> fStates;
  std::vector<TConnectionSubStateMessage> fSubStates;
  std::vector<TSetParameterValueMessage> fSetRequests;
  TSimpleMQThreadReceiver fReceiver;  // last: stops before the lists die
};

}  // namespace quintor::test
