#include "Classes/SimpleTimer.h"

namespace quintor {

TSimpleTimer::TSimpleTimer(int64_t iIntervalMs, const std::string& iName, TCallback iCallback)
    : TSimpleThread(true, iName, [this] { Run(); }), fInterval(iIntervalMs), fCallback(std::move(iCallback)) {
  // Started only now: the thread must not see the fields before they are set.
  Start();
}

TSimpleTimer::~TSimpleTimer() { TerminateAndWait(); }

void TSimpleTimer::Run() {
  while (!Terminated()) {
    try {
      if (fCallback) fCallback();
    } catch (...) {
      // A failing tick must not end the timer (nor, through the thread, the process).
    }
    WaitForEvent(fInterval);
  }
}

}  // namespace quintor
