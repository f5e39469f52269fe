/*
 * Runs real threads and checks the name they get, the event that wakes them and the way
 * destruction ends them. A lambda is the thread's body; with true as the first argument the thread
 * stays suspended until Start, which leaves time to store the pointer through which the body
 * reaches its own thread. Thread and test share flags, mostly atomics, and the waits inside the
 * bodies last up to a minute, so a wake-up that gets lost runs into the shorter limits of the
 * checks.
 */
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
  // Linux names take at most 15 bytes and a zero, so the buffer has room to spare. It starts
  // zeroed, so a failing call yields an empty name.
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(SimpleThreadTest, NameIsCutToWhatLinuxKeeps) {
  struct Case {
    std::string Given;
    std::string Expected;
  };
  // The limit counts bytes, not letters. "Grüße-äöXY" is 14 bytes long because its four special
  // letters take two bytes apiece, so the next "ü" has to go as a whole.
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
      // The end of the inner block destroys the thread. The checks below read seen without the
      // lock, so they depend on the destructor waiting for the body.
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
    // done is written after waitResult, so the test may read waitResult once it sees done. A wait
    // of 30 s or more leaves done false and fails the test.
    waitResult = self->WaitForEvent(60000);
    done = std::chrono::steady_clock::now() - start < 30s;
  });
  self = &thread;
  thread.Start();
  // The signal comes while the body still spins, and signalled then lets it go on. The event has
  // to remember the signal until WaitForEvent asks for it.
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
    // Declared ahead of the thread and thus destroyed after it, so the body can use both until it
    // has ended.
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
  // The measured time includes the destructor, which has to set Terminated and wake the event;
  // otherwise the body would sleep out its 60000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Two threads hand a turn back and forth through their events, each waiting a minute at most:
// a signal lost between a check and the sleep would stall the exchange for that minute.
TEST(SimpleThreadTest, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 5000;
  std::atomic<int> turn{0};  // even: ping's turn, odd: pong's
  std::atomic<bool> stalled{false};
  TSimpleThread* ping = nullptr;
  TSimpleThread* pong = nullptr;
  std::atomic<bool> haveBoth{false};
  auto play = [&](int iParity, TSimpleThread*& iSelf, TSimpleThread*& iOther) {
    while (!haveBoth) std::this_thread::yield();
    while (turn < 2 * kRounds && !iSelf->Terminated()) {
      if (turn % 2 != iParity) {
        // A timeout counts as a stall only if the turn has still not come and the thread is not
        // being ended.
        if (!iSelf->WaitForEvent(60000) && turn % 2 != iParity && !iSelf->Terminated()) stalled = true;
        continue;
      }
      // The turn moves on before the signal, so the woken thread already finds its own parity.
      // Only the thread whose turn it is writes here.
      ++turn;
      iOther->SignalEvent();
    }
  };
  TSimpleThread pingThread(true, "Ping", [&] { play(0, ping, pong); });
  TSimpleThread pongThread(true, "Pong", [&] { play(1, pong, ping); });
  ping = &pingThread;
  pong = &pongThread;
  haveBoth = true;
  pingThread.Start();
  pongThread.Start();
  EXPECT_TRUE(WaitFor([&] { return turn.load() >= 2 * kRounds; }, 60s)) << "stuck at turn " << turn.load();
  EXPECT_FALSE(stalled);
}

TEST(SimpleThreadTest, SuspendedThreadNeverStartedIsDestroyedCleanly) {
  bool ran = false;
  {
    TSimpleThread thread(true, "Never", [&] { ran = true; });
  }
  // Destruction must not run the body either, even though it has to clean up a thread that was
  // never started.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quintor
