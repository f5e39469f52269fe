#include "Classes/AsyncQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// Work taken over from a queue's worker: a scope's thread hands the quietly queued items out
// itself, in order and with the turn's end, while the worker is idle; while the worker is busy
// it leaves them to it (promptly, not after the worker's idle wait); a closed gate does
// nothing. From several threads at once, every item is handed out once, in each producer's
// order, never two at the same time.
TEST(AsyncQueueTakeOverTest, ItemsRunOnTheScopesThreadOnlyWhileTheWorkerIsIdle) {
  std::mutex lock;
  std::vector<std::pair<int, std::thread::id>> handed;
  std::vector<std::thread::id> turnEnds;
  std::atomic<bool> block{false};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // After what its handlers use: a failed assertion stops the worker before those go.
  TAsyncQueue<int> queue(true, "TakeOverTest");
  queue.SetOnProcessItem([&](TAsyncQueue<int>&, const int& iItem, bool&) {
    if (running.fetch_add(1) != 0) overlapped = true;
    while (block && iItem == 0) std::this_thread::sleep_for(1ms);
    {
      std::lock_guard guard(lock);
      handed.emplace_back(iItem, std::this_thread::get_id());
    }
    running.fetch_sub(1);
  });
  queue.SetOnTurnEnd([&](TAsyncQueue<int>&) {
    std::lock_guard guard(lock);
    turnEnds.push_back(std::this_thread::get_id());
  });
  queue.Start();
  auto gate = std::make_shared<TQueueTakeOverGate>();
  gate->Run = [&queue] { queue.ProcessHereOrWake(); };
  auto takeOver = [&](std::initializer_list<int> iItems) {
    TQueueTakeOver scope;
    for (int item : iItems) {
      queue.EnqueueQuietly(item);
      TQueueTakeOver::Add(gate);
    }
  };
  auto snapshot = [&] {
    std::lock_guard guard(lock);
    return handed;
  };

  const auto here = std::this_thread::get_id();
  // While the worker sleeps, a scope hands its items out itself, with the turn's end: soon a
  // whole round runs here (the worker may still take items it finds while it looks around).
  int next = 1;
  const bool ranHere = WaitFor([&] {
    const size_t before = snapshot().size();
    size_t endsBefore;
    {
      std::lock_guard guard(lock);
      endsBefore = turnEnds.size();
    }
    takeOver({next, next + 1, next + 2});
    next += 3;
    const auto items = snapshot();
    if (items.size() != before + 3) return false;
    for (size_t i = before; i < items.size(); ++i)
      if (items[i].second != here) return false;
    std::lock_guard guard(lock);
    return turnEnds.size() == endsBefore + 1 && turnEnds.back() == here;
  });
  EXPECT_TRUE(ranHere);

  // The worker is busy with item 0: the scope leaves the next two to it.
  ASSERT_TRUE(WaitFor([&] { return snapshot().size() == static_cast<size_t>(next - 1); }));
  block = true;
  queue.Enqueue(0);
  ASSERT_TRUE(WaitFor([&] { return running == 1; }));
  takeOver({next, next + 1});
  next += 2;
  block = false;
  const auto released = TClock::now();
  ASSERT_TRUE(WaitFor([&] { return snapshot().size() == static_cast<size_t>(next); }));
  EXPECT_LT(TClock::now() - released, 2s);
  for (size_t i = snapshot().size() - 2; i < snapshot().size(); ++i) EXPECT_NE(snapshot()[i].second, here);

  // A closed gate runs nothing here; the item waits for the next turn.
  {
    std::lock_guard guard(gate->Lock);
    gate->Run = nullptr;
  }
  takeOver({next++});
  for (const auto& item : snapshot()) EXPECT_FALSE(item.first == next - 1 && item.second == here);
  {
    std::lock_guard guard(gate->Lock);
    gate->Run = [&queue] { queue.ProcessHereOrWake(); };
  }
  takeOver({next++});
  ASSERT_TRUE(WaitFor([&] { return snapshot().size() == static_cast<size_t>(next); }));
  {
    // Every item once, in order (item 0 went first of its stretch).
    std::vector<int> expected;
    for (int i = 1; i < next; ++i) expected.push_back(i);
    std::vector<int> seen;
    for (const auto& item : snapshot())
      if (item.first != 0) seen.push_back(item.first);
    EXPECT_EQ(seen, expected);
  }
  const size_t settled = snapshot().size();

  // Two threads take work over, two enqueue as usual, all at once.
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  producers.reserve(4);
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i) {
        const int item = 1000 * 1000 * (p + 1) + i;
        if (p < 2) {
          takeOver({item});
        } else {
          queue.Enqueue(item);
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(WaitFor([&] { return snapshot().size() == settled + 4 * kPerThread; }));
  EXPECT_FALSE(overlapped);
  std::vector<int> nextOf(4, 0);
  for (size_t i = settled; i < snapshot().size(); ++i) {
    const int item = snapshot()[i].first;
    const int producer = item / (1000 * 1000) - 1;
    ASSERT_GE(producer, 0);
    ASSERT_LT(producer, 4);
    EXPECT_EQ(item % (1000 * 1000), nextOf[producer]++) << "producer " << producer;
  }
  EXPECT_EQ(queue.Count(), 0u);
}

}  // namespace
}  // namespace quintor
