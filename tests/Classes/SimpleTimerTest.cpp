/*
 * Checks that a timer calls its function at once and then about once per interval, sooner when
 * signalled, and that destroying it does not wait the interval out. The timer's own thread notes
 * the time of its calls in TTicks, while the test polls that list until enough calls have come.
 */
#include "Classes/SimpleTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "TestSupport.h"

namespace quintor {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;
using TClock = std::chrono::steady_clock;

class TTicks {
 public:
  void Add() {
    std::lock_guard lock(fLock);
    fTicks.push_back(TClock::now());
  }
  std::vector<TClock::time_point> Get() {
    // Hands out a copy made under the lock, so the caller can go through it while the timer adds
    // more.
    std::lock_guard lock(fLock);
    return fTicks;
  }

 private:
  std::mutex fLock;
  std::vector<TClock::time_point> fTicks;
};

TEST(SimpleTimerTest, FirstCallAtOnceThenAboutEveryInterval) {
  TTicks ticks;
  auto created = TClock::now();
  TSimpleTimer timer(100, "TestTimer", [&] {
    ticks.Add();
    // Throws after the tick was recorded. The timer has to survive this, or the six ticks awaited
    // below would not come.
    if (ticks.Get().size() == 2) throw std::runtime_error("one failing tick");
  });
  ASSERT_TRUE(WaitFor([&] { return ticks.Get().size() >= 6; }));
  auto t = ticks.Get();
  EXPECT_LT(t[0] - created, 1s);  // "at once", with room for a loaded machine
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_GE(t[i] - t[i - 1], 90ms) << i;
  }
  // Five intervals of 100 ms; generous upper bound for sanitizers and a busy machine.
  EXPECT_LT(t[5] - t[0], 3s);
}

TEST(SimpleTimerTest, SignalTriggersTheNextCallEarly) {
  TTicks ticks;
  TSimpleTimer timer(60000, "SlowTimer", [&] { ticks.Add(); });
  ASSERT_TRUE(WaitFor([&] { return ticks.Get().size() == 1; }));
  timer.SignalEvent();
  EXPECT_TRUE(WaitFor([&] { return ticks.Get().size() == 2; }, 10s));
}

TEST(SimpleTimerTest, DestroyDoesNotWaitForTheInterval) {
  TTicks ticks;
  auto start = TClock::now();
  {
    TSimpleTimer timer(60000, "LongTimer", [&] { ticks.Add(); });
    ASSERT_TRUE(WaitFor([&] { return ticks.Get().size() == 1; }));
  }
  EXPECT_LT(TClock::now() - start, 30s);
  // Ending the timer cuts its wait short, but that must not count as a signal and cause a second
  // call.
  EXPECT_EQ(ticks.Get().size(), 1u);
}

}  // namespace
}  // namespace quintor
