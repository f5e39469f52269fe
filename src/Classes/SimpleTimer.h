#pragma once

// Calls a callback periodically on its own thread: at once after creation, then each time the
// interval has passed after the previous call ended. SignalEvent triggers the next call early.

#include <cstdint>
#include <functional>
#include <string>

#include "Classes/SimpleThread.h"

namespace quintor {

// Threads: the callback runs on the timer's own thread; the constructor and the destructor on
// the owner's thread; SignalEvent on any thread.
class TSimpleTimer : public TSimpleThread {
 public:
  using TCallback = std::function<void()>;

  TSimpleTimer(int64_t iIntervalMs, const std::string& iName, TCallback iCallback);
  ~TSimpleTimer() override;

 private:
  void Run();

  int64_t fInterval;
  TCallback fCallback;
};

}  // namespace quintor
