/*
 * Collects four kinds of bus message into separate lists, all guarded by one mutex. The
 * subscription callbacks append to the lists, and tests read them through methods that return
 * copies or counts. Nothing signals a waiting test: the waiting methods poll those same readers
 * through WaitFor until the condition holds or the time runs out.
 */
#include "BusRecorder.h"

#include <algorithm>

namespace quintor::test {

TBusRecorder::TBusRecorder(TSimpleMQBus& iBus) : fBus(iBus), fReceiver(iBus) {
  // A recorder keeps every message, however far behind a flood leaves it: tests count them,
  // and Flush waits for its own log line.
  fReceiver.SetQueueBound(0);
  // The lists and fLock are declared ahead of fReceiver, so they already exist when the first
  // callback runs.
  fReceiver.SubscribeData<TLogMessage>([this](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    std::lock_guard<std::mutex> lock(fLock);
    fLogs.push_back(iMessage);
  });
  fReceiver.SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
        std::lock_guard<std::mutex> lock(fLock);
        fStates.push_back(iMessage);
      });
  fReceiver.SubscribeData<TConnectionSubStateMessage>(
      [this](TSimpleMQReceiver&, const TConnectionSubStateMessage& iMessage) {
        std::lock_guard<std::mutex> lock(fLock);
        fSubStates.push_back(iMessage);
      });
  fReceiver.SubscribeData<TSetParameterValueMessage>(
      [this](TSimpleMQReceiver&, const TSetParameterValueMessage& iMessage) {
        std::lock_guard<std::mutex> lock(fLock);
        fSetRequests.push_back(iMessage);
      });
}

// The copy is made under the lock, so a caller can loop over it while callbacks keep appending.
std::vector<TLogMessage> TBusRecorder::Logs() {
  std::lock_guard<std::mutex> lock(fLock);
  return fLogs;
}

std::vector<TParameterStateChangeMessage> TBusRecorder::States() {
  std::lock_guard<std::mutex> lock(fLock);
  return fStates;
}

std::vector<TConnectionSubStateMessage> TBusRecorder::SubStates() {
  std::lock_guard<std::mutex> lock(fLock);
  return fSubStates;
}

std::vector<TSetParameterValueMessage> TBusRecorder::SetRequests() {
  std::lock_guard<std::mutex> lock(fLock);
  return fSetRequests;
}

std::vector<std::string> TBusRecorder::LogTexts() {
  std::vector<std::string> texts;
  // Works on the copy from Logs(), so fLock is not held while the texts are built.
  for (const auto& log : Logs()) texts.push_back(TEnum<TLogLevel>::ToKey(log.Level) + ": " + log.Text);
  return texts;
}

bool TBusRecorder::HasLog(const std::string& iText) { return CountLog(iText) > 0; }

size_t TBusRecorder::CountLog(const std::string& iText) {
  std::lock_guard<std::mutex> lock(fLock);
  // The whole text has to match, not a part of it; the level plays no role.
  return static_cast<size_t>(
      std::count_if(fLogs.begin(), fLogs.end(), [&](const TLogMessage& m) { return m.Text == iText; }));
}

bool TBusRecorder::WaitForLog(const std::string& iText, std::chrono::milliseconds iTimeout) {
  // The condition takes fLock itself on every poll, so a caller must not hold it here: the mutex
  // is not recursive.
  return WaitFor([&] { return HasLog(iText); }, iTimeout);
}

bool TBusRecorder::WaitForStates(size_t iCount, std::chrono::milliseconds iTimeout) {
  // Counts everything since the last Clear, not since this call: with 3 states recorded, waiting
  // for 2 returns at once.
  return WaitFor([&] { return States().size() >= iCount; }, iTimeout);
}

bool TBusRecorder::WaitForState(const std::string& iConnection, const std::string& iParameter,
                                const std::string& iValue, std::chrono::milliseconds iTimeout) {
  return WaitFor(
      [&] {
        // Searches the whole recorded history, so an older matching value ends the wait even if a
        // later state has replaced it.
        for (const auto& s : States())
          if (s.Connection == iConnection && s.Parameter == iParameter && s.State.CurrentValue.ToString() == iValue)
            return true;
        return false;
      },
      iTimeout);
}

bool TBusRecorder::Flush(std::chrono::milliseconds iTimeout) {
  // Each call gets its own text ("marker 1", then "marker 2"), because a repeated one would match
  // the line an earlier Flush left in fLogs.
  std::string marker = "marker " + std::to_string(++fMarkers);
  fBus.PublishData(NullGUID, TLogMessage(llInfo, "", marker));
  return WaitForLog(marker, iTimeout);
}

// fMarkers keeps counting, so a marker that arrives late from a timed-out Flush cannot satisfy the
// next one.
void TBusRecorder::Clear() {
  std::lock_guard<std::mutex> lock(fLock);
  fLogs.clear();
  fStates.clear();
  fSubStates.clear();
  fSetRequests.clear();
}

}  // namespace quintor::test
