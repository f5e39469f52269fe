/*
 * Drives TAsyncQueue with a real worker thread and judges it by what the callbacks record. Items
 * go in through Enqueue or EnqueueMany, the worker passes them to the process handler, and a
 * turn-end handler may close a run of items. Handlers are set before Start, so the worker finds
 * them in place. What the worker writes is read under a lock, through atomics, or once the worker
 * is finished with it.
 */
#include "Classes/AsyncQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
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
      // Setting ioDone to false keeps the item in the queue for another offer. fRefused limits
      // that to one time, so item 1 shows up exactly twice.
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
  // Declared last and so destroyed first: the handler uses the lock and the records above, which
  // must outlive the worker.
  TAsyncQueue<int> fQueue;
};

TEST_F(AsyncQueueTest, ItemsInOrderAndAFailingItemIsDropped) {
  for (int item : {5, 99, 6, 7}) fQueue.Enqueue(item);
  ASSERT_TRUE(WaitFor([&] { return Offers().size() == 4; }));
  EXPECT_EQ(OfferedItems(), (std::vector<int>{5, 99, 6, 7}));
  // An offer is recorded before its handler returns, so the last item may still be counted for a
  // moment after the fourth offer.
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
  // Item 2 wakes the queue but does not overtake: 1 is refused, 1 is offered again and accepted,
  // then comes 2.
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
  // The count is final once the queue is gone. Fewer than 5000 of 10000 shows that the rest was
  // dropped and not worked off.
  EXPECT_LT(processed.load(), 5000);
}

TEST(AsyncQueueLifetimeTest, DrainOnStopHandsOutEverythingQueuedBeforeTheEnd) {
  std::vector<int> processed;  // worker only until the queue is gone
  int turnEnds = 0;
  size_t processedAtLastTurnEnd = 0;
  // Atomic because the test polls it while the worker runs; the plain variables above are read
  // only after the scope has destroyed the queue.
  std::atomic<bool> started{false};
  {
    TAsyncQueue<int> queue(true, "Drainer");
    queue.SetOnProcessItem([&](TAsyncQueue<int>&, const int& iItem, bool&) {
      processed.push_back(iItem);
      started = true;
      std::this_thread::sleep_for(100us);  // slow enough that the stop comes mid-queue
    });
    queue.SetOnTurnEnd([&](TAsyncQueue<int>&) {
      ++turnEnds;
      processedAtLastTurnEnd = processed.size();
    });
    queue.SetDrainOnStop(true);
    for (int i = 0; i < 300; ++i) queue.Enqueue(i);
    queue.Start();
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    for (int i = 300; i < 600; ++i) queue.Enqueue(i);
  }
  ASSERT_EQ(processed.size(), 600u);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(processed[i], i);
  EXPECT_GE(turnEnds, 1);
  EXPECT_EQ(processedAtLastTurnEnd, 600u) << "the last items were never finished by a turn end";
}

// Producers on several threads, single items and runs mixed: every item arrives once, each
// producer's items in its own order, and every item is followed by the end of its turn.
TEST(AsyncQueueBurstTest, SeveralProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 3;
  constexpr int kItems = 30000;
  std::vector<int> processed;  // worker only, read once all arrived
  std::atomic<size_t> finished{0};
  std::atomic<size_t> count{0};
  TAsyncQueue<int> queue(true, "Burst");
  queue.SetOnProcessItem([&](TAsyncQueue<int>&, const int& iItem, bool&) {
    processed.push_back(iItem);
    count.store(processed.size());
  });
  queue.SetOnTurnEnd([&](TAsyncQueue<int>&) { finished.store(processed.size()); });
  queue.Start();
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      std::vector<int> run;
      for (int i = 0; i < kItems; ++i) {
        // Producer and position in one number: item 5 of producer 2 is 2000005, split again below
        // by / and %. This needs kItems to stay below 1000000.
        int item = p * 1000000 + i;
        if (i % 7 < 3) {
          run.push_back(item);
          // Of seven positions, 0 to 2 go in as one run and 3 to 6 singly. The loop does not clear
          // run, so it reaches size 3 again only if EnqueueMany leaves it empty. 30000 is 4285 * 7
          // + 5, so no part of a run is left over at the end.
          if (run.size() == 3) queue.EnqueueMany(run);
        } else {
          queue.Enqueue(item);
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  constexpr size_t kTotal = size_t{kProducers} * kItems;
  // Waits for the turn end and not for the item count: once finished is 90000, the worker appends
  // nothing more and processed can be read without a lock.
  ASSERT_TRUE(WaitFor([&] { return finished.load() == kTotal; }))
      << count.load() << " of " << kTotal << " processed, " << finished.load() << " finished";
  std::vector<int> next(kProducers, 0);
  for (int item : processed) {
    int p = item / 1000000;
    ASSERT_EQ(item % 1000000, next[p]) << "producer " << p;
    ++next[p];
  }
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(AsyncQueueLifetimeTest, SuspendedQueueHoldsItemsUntilStarted) {
  std::atomic<int> processed{0};
  TAsyncQueue<int> queue(true, "Suspended");
  queue.SetOnProcessItem([&](TAsyncQueue<int>&, const int&, bool&) { processed++; });
  queue.Enqueue(1);
  queue.Enqueue(2);
  // Exact without waiting, since no worker takes items before Start.
  EXPECT_EQ(queue.Count(), 2u);
  queue.Start();
  EXPECT_TRUE(WaitFor([&] { return processed == 2; }));
}

}  // namespace
}  // namespace quintor
