#include "Classes/SimpleThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "TestSupport.h"

namespace quintor {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

std::string CurrentThreadName() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(SimpleThreadTest, NameIsCutToWhatLinuxKeeps) {
  struct Case {
    std::string Given;
    std::string Expected;
  };
  const Case cases[] = {
      {"DispatchThread", "DispatchThread"},
      {"ThreadSimpleMQReceiver", "ThreadSimpleMQR"},
      {"UpdateQueue dhd-0A1B2C3D", "UpdateQueue dhd"},
      {"Zählerstand_abcd", "Zählerstand_ab"},  // 16 bytes; the 15th is not cut off mid-letter
      {"Grüße-äöXYü", "Grüße-äöXY"},           // "ü" would straddle bytes 15 and 16
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Given);
    std::mutex lock;
    std::string seen;
    {
      TSimpleThread thread(false, c.Given, [&] {
        std::lock_guard guard(lock);
        seen = CurrentThreadName();
      });
    }
    EXPECT_EQ(seen, c.Expected);
    EXPECT_LE(seen.size(), 15u);
  }
}

TEST(SimpleThreadTest, SignalWhileBusyEndsTheNextWaitAtOnce) {
  std::atomic<bool> signalled{false};
  std::atomic<bool> waitResult{false};
  std::atomic<bool> done{false};
  TSimpleThread* self = nullptr;
  std::atomic<bool> ready{false};
  TSimpleThread thread(true, "Waiter", [&] {
    while (!signalled) std::this_thread::yield();  // busy while the signal arrives
    auto start = std::chrono::steady_clock::now();
    waitResult = self->WaitForEvent(60000);
    done = std::chrono::steady_clock::now() - start < 30s;
  });
  self = &thread;
  thread.Start();
  thread.SignalEvent();
  signalled = true;
  ready = true;
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_TRUE(waitResult);
}

TEST(SimpleThreadTest, DestroyWakesALongWait) {
  std::atomic<bool> waiting{false};
  auto start = std::chrono::steady_clock::now();
  {
    TSimpleThread* self = nullptr;
    std::atomic<bool> haveSelf{false};
    TSimpleThread thread(true, "LongWait", [&] {
      while (!haveSelf) std::this_thread::yield();
      waiting = true;
      while (!self->Terminated()) self->WaitForEvent(60000);
    });
    self = &thread;
    haveSelf = true;
    thread.Start();
    ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SimpleThreadTest, SuspendedThreadNeverStartedIsDestroyedCleanly) {
  bool ran = false;
  {
    TSimpleThread thread(true, "Never", [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quintor
