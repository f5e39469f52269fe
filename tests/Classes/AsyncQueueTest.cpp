#include "Classes/AsyncQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "TestSupport.h"

namespace quintor {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;
using TClock = std::chrono::steady_clock;

struct TOffer {
  int Item;
  TClock::time_point At;
};

// Records every offer; item 1 is refused the first time it is offered.
class AsyncQueueTest : public ::testing::Test {
 protected:
  AsyncQueueTest() : fQueue(true, "AsyncQueueTest") {
    fQueue.SetOnProcessItem([this](TAsyncQueue<int>&, const int& iItem, bool& ioDone) {
      std::lock_guard lock(fLock);
      fOffers.push_back({iItem, TClock::now()});
      if (iItem == 1 && !fRefused) {
        fRefused = true;
        ioDone = false;
      }
      if (iItem == 99) throw std::runtime_error("item fails");
    });
    fQueue.Start();
  }
  std::vector<TOffer> Offers() {
    std::lock_guard lock(fLock);
    return fOffers;
  }
  std::vector<int> OfferedItems() {
    std::vector<int> items;
    for (const auto& offer : Offers()) items.push_back(offer.Item);
    return items;
  }

  std::mutex fLock;
  std::vector<TOffer> fOffers;
  bool fRefused = false;
  TAsyncQueue<int> fQueue;
};

TEST_F(AsyncQueueTest, ItemsInOrderAndAFailingItemIsDropped) {
  for (int item : {5, 99, 6, 7}) fQueue.Enqueue(item);
  ASSERT_TRUE(WaitFor([&] { return Offers().size() == 4; }));
  EXPECT_EQ(OfferedItems(), (std::vector<int>{5, 99, 6, 7}));
  EXPECT_TRUE(WaitFor([&] { return fQueue.Count() == 0; }));
}

TEST_F(AsyncQueueTest, RefusedItemIsOfferedAgainAfterAboutASecond) {
  fQueue.Enqueue(1);
  ASSERT_TRUE(WaitFor([&] { return Offers().size() == 2; }));
  auto offers = Offers();
  EXPECT_EQ(offers[1].Item, 1);
  auto gap = offers[1].At - offers[0].At;
  EXPECT_GE(gap, 500ms);
  EXPECT_LT(gap, 5s);
}

TEST_F(AsyncQueueTest, NewItemTriggersEarlyRetryAndWaitsBehindTheRefusedOne) {
  fQueue.Enqueue(1);
  ASSERT_TRUE(WaitFor([&] { return Offers().size() == 1; }));
  auto enqueued = TClock::now();
  fQueue.Enqueue(2);
  ASSERT_TRUE(WaitFor([&] { return Offers().size() == 3; }));
  auto offers = Offers();
  EXPECT_EQ(OfferedItems(), (std::vector<int>{1, 1, 2}));
  // Well before the one-second retry would have come.
  EXPECT_LT(offers[1].At - enqueued, 700ms);
}

TEST(AsyncQueueLifetimeTest, DestroyingDropsQueuedItemsPromptly) {
  std::atomic<int> processed{0};
  auto queue = std::make_unique<TAsyncQueue<int>>(true, "Dropper");
  queue->SetOnProcessItem([&](TAsyncQueue<int>&, const int&, bool&) {
    processed++;
    std::this_thread::sleep_for(1ms);  // slow work: the whole queue would take ~10 s
  });
  for (int i = 0; i < 10000; ++i) queue->Enqueue(i);
  queue->Start();
  ASSERT_TRUE(WaitFor([&] { return processed > 0; }));
  auto start = TClock::now();
  queue.reset();
  EXPECT_LT(TClock::now() - start, 5s);
  EXPECT_LT(processed.load(), 5000);
}

TEST(AsyncQueueLifetimeTest, SuspendedQueueHoldsItemsUntilStarted) {
  std::atomic<int> processed{0};
  TAsyncQueue<int> queue(true, "Suspended");
  queue.SetOnProcessItem([&](TAsyncQueue<int>&, const int&, bool&) { processed++; });
  queue.Enqueue(1);
  queue.Enqueue(2);
  EXPECT_EQ(queue.Count(), 2u);
  queue.Start();
  EXPECT_TRUE(WaitFor([&] { return processed == 2; }));
}

}  // namespace
}  // namespace quintor
