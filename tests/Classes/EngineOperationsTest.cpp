/*
 * Checks how work is handed from other threads to the one that serves an engine. A call blocks its
 * caller until the work has run, the time limit passes, or the queue or the call's group is
 * closed. Some tests keep a thread inside Serve until Close; others leave the queue unserved and
 * use RunPending on their own thread, so that a call is sure to stay waiting. Results other than
 * crDone are paired with a flag or counter showing that the work did not run.
 */
#include "Classes/EngineOperations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "Classes/Engine.h"
#include "TestSupport.h"

namespace quintor {
namespace {

using namespace std::chrono_literals;

class EngineOperationsTest : public ::testing::Test {
 protected:
  test::TTempDir fDir;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TEngineOperations> fOperations;

  void SetUp() override {
    std::filesystem::create_directories(fDir.Path() / "Log");
    fEngine = std::make_unique<TEngine>(fDir.Path().string() + "/");
    fOperations = std::make_unique<TEngineOperations>(*fEngine);
  }
  void TearDown() override {
    // The operations were built on a reference to the engine, so they go first.
    fOperations.reset();
    fEngine.reset();
  }
};

TEST_F(EngineOperationsTest, CallsRunOnTheServingThreadAndHandBackErrors) {
  std::thread::id server;
  std::thread serving([&] {
    server = std::this_thread::get_id();
    fOperations->Serve();
  });
  std::thread::id ranOn;
  int answer = 0;
  EXPECT_EQ(fOperations->Call(
                [&](TEngine& iEngine) {
                  ranOn = std::this_thread::get_id();
                  // A fresh engine has no connections, so the sum is 0 + 42.
                  answer = static_cast<int>(iEngine.GetConnections().size()) + 42;
                },
                5s),
            TEngineOperations::crDone);
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(ranOn, server);
  EXPECT_EQ(fOperations->GetRootFolder(), fDir.Path().string() + "/");

  // The exception is thrown on the serving thread but surfaces in the caller; serving goes on, as
  // the calls below need it.
  EXPECT_THROW(fOperations->Call([](TEngine&) { throw std::runtime_error("refused: 12.5"); }, 5s), std::runtime_error);

  // From several threads at once: each call runs exactly once.
  std::atomic<int> runs{0};
  std::vector<std::thread> callers;
  callers.reserve(8);
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) fOperations->Call([&](TEngine&) { ++runs; }, 5s);
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runs.load(), 400);

  // Close makes Serve return; joining before it would wait forever.
  fOperations->Close();
  serving.join();
  EXPECT_EQ(fOperations->Call([&](TEngine&) { ++runs; }, 5s), TEngineOperations::crClosed);
  EXPECT_EQ(runs.load(), 400);
}

TEST_F(EngineOperationsTest, ACallNotBegunInTimeNeverRuns) {
  std::atomic<bool> ran{false};
  EXPECT_EQ(fOperations->Call([&](TEngine&) { ran = true; }, 50ms), TEngineOperations::crTimedOut);
  fOperations->RunPending();  // the dropped call is skipped
  EXPECT_FALSE(ran.load());
}

TEST_F(EngineOperationsTest, CloseAndCancelEndWaitsForQueuedCalls) {
  std::atomic<int> ran{0};
  // The 60s limits far exceed the 10s waits below, so a call that ends in time was ended by Cancel
  // or Close, not by its own timeout.
  auto queued = std::async(std::launch::async, [&] { return fOperations->Call([&](TEngine&) { ++ran; }, 60s); });
  TEngineCallGroup group;
  auto grouped =
      std::async(std::launch::async, [&] { return fOperations->Call([&](TEngine&) { ++ran; }, 60s, &group); });
  // Both wait (nothing serves); the group's wait ends when the group is cancelled.
  EXPECT_EQ(grouped.wait_for(100ms), std::future_status::timeout);
  group.Cancel();
  ASSERT_EQ(grouped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(grouped.get(), TEngineOperations::crClosed);
  // A cancelled group stays cancelled: later calls with it are refused too.
  EXPECT_EQ(fOperations->Call([&](TEngine&) { ++ran; }, 60s, &group), TEngineOperations::crClosed);

  // Cancelling reaches only the group's calls; the one without a group still waits.
  EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout);
  fOperations->Close();
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued.get(), TEngineOperations::crClosed);
  fOperations->RunPending();
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(EngineOperationsTest, ACallThatBeganIsWaitedForEvenWhenItsGroupIsCancelled) {
  // The work uses the caller's stack: the caller must not return while it runs.
  TEngineCallGroup group;
  std::promise<void> started, release;
  auto caller = std::async(std::launch::async, [&] {
    int local = 0;
    auto result = fOperations->Call(
        [&](TEngine&) {
          started.set_value();
          release.get_future().wait();
          local = 7;
        },
        60s, &group);
    return result == TEngineOperations::crDone ? local : -1;
  });
  std::thread serving([&] { fOperations->Serve(); });
  // Cancelling before the work has begun would drop the call instead, and release would never be
  // awaited.
  started.get_future().wait();
  group.Cancel();
  EXPECT_EQ(caller.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  // 7 needs both crDone and the write to local; a caller that gave up early would return -1.
  EXPECT_EQ(caller.get(), 7);
  fOperations->Close();
  serving.join();
}

}  // namespace
}  // namespace quintor
