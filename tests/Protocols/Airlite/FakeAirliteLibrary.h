#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Classes/Exceptions.h"
#include "Protocols/Airlite/AirliteLibrary.h"

namespace quintor::test {

struct TFakeAirliteOptions {
  // What Open gives; 0 is a link that could not be opened.
  TAirliteHandle OpenResult = 7;
  // RegisterCallback raises: a start that fails after the link was opened.
  bool RegisterFails = false;
  // Goes on calling the callback after UnregisterCallback returned, as a faulty library might.
  bool IgnoresUnregister = false;
};

// Stands in for the vendor's library: writes down every call as a line ("led 7 10 1") and
// delivers events from a thread of its own, one at a time, as the real one does. Unregistering
// waits for a callback that runs, as the real one promises.
// Threads: the interface on the connection's threads; Fire, the storm and the readers on the
// test's; the callback on the fake's own thread.
class TFakeAirliteLibrary : public IAirliteLibrary {
 public:
  explicit TFakeAirliteLibrary(TFakeAirliteOptions iOptions = {}) : fOptions(iOptions), fThread([this] { Run(); }) {}
  ~TFakeAirliteLibrary() override {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fQuit = true;
    }
    fWake.notify_all();
    fThread.join();
  }

  // --- the library ---

  TAirliteHandle Open(const std::string& iHost, uint16_t iReceivePort, uint16_t iSendPort) override {
    Record(Format("open %s %d %d", iHost, int{iReceivePort}, int{iSendPort}));
    return fOptions.OpenResult;
  }
  void RegisterCallback(TAirliteHandle iHandle, TAirliteCallback iCallback, void* iUser) override {
    Record(Format("register %d", iHandle));
    if (fOptions.RegisterFails) throw Exception("callback refused");
    std::lock_guard<std::mutex> lock(fDeliverLock);
    fCallback = iCallback;
    fUser = iUser;
  }
  void UnregisterCallback(TAirliteHandle iHandle) override {
    Record(Format("unregister %d", iHandle));
    std::lock_guard<std::mutex> lock(fDeliverLock);
    if (!fOptions.IgnoresUnregister) fCallback = nullptr;
  }
  void Close(TAirliteHandle iHandle) override { Record(Format("close %d", iHandle)); }
  void CtrlLED(TAirliteHandle iHandle, int iButton, int iColour) override {
    Record(Format("led %d %d %d", iHandle, iButton, iColour));
  }
  void CtrlLEDBlink(TAirliteHandle iHandle, int iButton, int iColour1, int iColour2, int iSpeed) override {
    Record(Format("blink %d %d %d %d %d", iHandle, iButton, iColour1, iColour2, iSpeed));
  }
  void RemoteOn(TAirliteHandle iHandle, int iChannel, bool iOn) override {
    Record(Format("on %d %d %d", iHandle, iChannel, iOn ? 1 : 0));
  }
  void RemoteCue(TAirliteHandle iHandle, int iChannel, bool iOn) override {
    Record(Format("cue %d %d %d", iHandle, iChannel, iOn ? 1 : 0));
  }
  void RemoteNonStop(TAirliteHandle iHandle, bool iOn) override {
    Record(Format("nonstop %d %d", iHandle, iOn ? 1 : 0));
  }

  // --- for the test ---

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(fLock);
    return fCalls;
  }
  // The calls so far, forgotten.
  std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> lock(fLock);
    return std::exchange(fCalls, {});
  }
  size_t CallCount() {
    std::lock_guard<std::mutex> lock(fLock);
    return fCalls.size();
  }
  size_t CountCalls(const std::string& iPrefix) {
    std::lock_guard<std::mutex> lock(fLock);
    return static_cast<size_t>(std::count_if(fCalls.begin(), fCalls.end(),
                                             [&](const std::string& iCall) { return iCall.starts_with(iPrefix); }));
  }

  // Queues an event for the fake's thread; the data is copied, nothing is an event without data.
  void Fire(int32_t iType, std::optional<std::string> iData) {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fQueue.push_back({iType, std::move(iData)});
    }
    fWake.notify_all();
  }
  // Until every event fired so far has been delivered (or dropped, with no callback).
  bool WaitIdle(std::chrono::milliseconds iTimeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(fLock);
    return fIdle.wait_for(lock, iTimeout, [&] { return fQueue.empty() && !fBusy; });
  }
  // Events of every kind the console sends, without pause, until StopStorm.
  void StartStorm() {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fStorm = true;
    }
    fWake.notify_all();
  }
  void StopStorm() {
    std::lock_guard<std::mutex> lock(fLock);
    fStorm = false;
  }
  // Callbacks made so far.
  uint64_t Delivered() const { return fDelivered.load(); }

 private:
  struct TEvent {
    int32_t Type = 0;
    std::optional<std::string> Data;
  };

  void Record(std::string iCall) {
    std::lock_guard<std::mutex> lock(fLock);
    fCalls.push_back(std::move(iCall));
  }

  // Button masks, module states and console states in turn, each different from the last.
  TEvent StormEvent() {
    const uint32_t n = fStormCount++;
    auto modules = [](uint32_t iBits) {
      std::string data;
      for (int module = 0; module < 8; ++module) {
        const int32_t on = (iBits >> module) & 1;
        data.append(reinterpret_cast<const char*>(&on), sizeof(on));
      }
      return data;
    };
    switch (n % 4) {
      case 0: {
        const auto mask = static_cast<uint16_t>(n * 40503u);
        return {34, std::string(reinterpret_cast<const char*>(&mask), sizeof(mask))};
      }
      case 1: return {96 + static_cast<int32_t>(n / 4 % 3), modules(n / 4)};
      case 2: return {106, modules(n * 7)};
      default: {
        const int32_t value = static_cast<int32_t>(n / 8 % 2);
        return {101 + static_cast<int32_t>(n / 4 % 2), std::string(reinterpret_cast<const char*>(&value), 4)};
      }
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(fLock);
    while (true) {
      fWake.wait(lock, [&] { return fQuit || fStorm || !fQueue.empty(); });
      if (fQuit) return;
      TEvent event;
      if (!fQueue.empty()) {
        event = std::move(fQueue.front());
        fQueue.pop_front();
      } else {
        event = StormEvent();
      }
      fBusy = true;
      lock.unlock();
      Deliver(event);
      lock.lock();
      fBusy = false;
      fIdle.notify_all();
    }
  }

  void Deliver(const TEvent& iEvent) {
    std::lock_guard<std::mutex> lock(fDeliverLock);
    if (!fCallback) return;
    const TAirliteEvent record{iEvent.Type, 0, iEvent.Data ? iEvent.Data->data() : nullptr};
    fCallback(&record, fUser);
    fDelivered.fetch_add(1);
  }

  const TFakeAirliteOptions fOptions;
  std::mutex fLock;
  std::condition_variable fWake;
  std::condition_variable fIdle;
  std::vector<std::string> fCalls;
  std::deque<TEvent> fQueue;
  bool fStorm = false;
  bool fBusy = false;
  bool fQuit = false;
  uint32_t fStormCount = 0;  // the fake's thread only
  // Held while a callback runs, so that unregistering waits for it.
  std::mutex fDeliverLock;
  TAirliteCallback fCallback = nullptr;
  void* fUser = nullptr;
  std::atomic<uint64_t> fDelivered{0};
  std::thread fThread;  // last: starts when everything above is ready
};

}  // namespace quintor::test
