#pragma once

// A FIFO queue with its own worker thread that hands the items, one at a time and in order,
// to OnProcessItem. A handler that is not ready yet sets Done to false: its item stays at the
// head and is offered again after at most a second, or at once when another item arrives.

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Classes/SimpleThread.h"

namespace quintor {

// Threads: Enqueue on any thread; OnProcessItem on the queue's own thread (named at creation);
// the constructor, SetOnProcessItem, Start and the destructor on the owner's thread.
template <typename T>
class TAsyncQueue {
 public:
  using TProcessItem = std::function<void(TAsyncQueue& Sender, const T& Item, bool& Done)>;
  // Takes every item of one turn at once, in order, and may move them out; they all count as
  // done. For owners that hand items on in bulk (the bus fan-out).
  using TProcessBatch = std::function<void(TAsyncQueue& Sender, std::vector<T>& Items)>;

  static constexpr int64_t IdleWaitMs = 10000;
  static constexpr int64_t RetryWaitMs = 1000;
  static constexpr size_t BurstCapacity = 4096;

  TAsyncQueue(bool iCreateSuspended, const std::string& iName) : fProcessThread(true, iName, [this] { Run(); }) {
    if (!iCreateSuspended) fProcessThread.Start();
  }
  // fProcessThread is the last member, so it is stopped and joined before the queue dies; the
  // worker stops at its next loop turn and items still queued are dropped unprocessed.
  ~TAsyncQueue() = default;

  TAsyncQueue(const TAsyncQueue&) = delete;
  TAsyncQueue& operator=(const TAsyncQueue&) = delete;

  // Set one of the two before the thread starts.
  void SetOnProcessItem(TProcessItem iHandler) { fOnProcessItem = std::move(iHandler); }
  void SetOnProcessBatch(TProcessBatch iHandler) { fOnProcessBatch = std::move(iHandler); }
  TSimpleThread& Thread() { return fProcessThread; }
  void Start() { fProcessThread.Start(); }

  void Enqueue(T iItem) {
    {
      std::lock_guard lock(fLock);
      fQueue.push_back(std::move(iItem));
    }
    fProcessThread.SignalEvent();
  }

  // Several items in one turn of the lock and one wake-up; empties ioItems.
  void EnqueueMany(std::vector<T>& ioItems) {
    if (ioItems.empty()) return;
    {
      std::lock_guard lock(fLock);
      if (fQueue.empty())
        fQueue.swap(ioItems);
      else
        fQueue.insert(fQueue.end(), std::make_move_iterator(ioItems.begin()), std::make_move_iterator(ioItems.end()));
    }
    ioItems.clear();
    fProcessThread.SignalEvent();
  }

  // Items waiting, including the one being processed.
  size_t Count() const {
    std::lock_guard lock(fLock);
    return fQueue.size() + fTaken.load(std::memory_order_relaxed);
  }

 private:
  // The worker takes everything queued in one turn of the lock and works through it outside
  // the lock, so a busy producer and the worker rarely meet on the lock. The order and the
  // one-at-a-time hand-out are the same as taking the items one by one. The two vectors trade
  // places each turn, so a steady stream allocates nothing.
  void Run() {
    std::vector<T> taken;
    while (!fProcessThread.Terminated()) {
      {
        std::lock_guard lock(fLock);
        taken.swap(fQueue);
        fTaken.store(taken.size(), std::memory_order_relaxed);
      }
      if (taken.empty()) {
        fProcessThread.WaitForEvent(IdleWaitMs);
        continue;
      }
      if (fOnProcessBatch) {
        try {
          fOnProcessBatch(*this, taken);
        } catch (...) {
          // An exception would end the thread and, with it, the process; the items are dropped.
        }
      } else {
        ProcessOneByOne(taken);
      }
      taken.clear();  // done, or terminated: dropped unprocessed
      // A burst would otherwise keep its room for good; a steady stream stays well below this.
      if (taken.capacity() > BurstCapacity) std::vector<T>().swap(taken);
      fTaken.store(0, std::memory_order_relaxed);
    }
  }

  void ProcessOneByOne(std::vector<T>& ioTaken) {
    for (size_t next = 0; next < ioTaken.size() && !fProcessThread.Terminated();) {
      bool done = true;
      try {
        if (fOnProcessItem) fOnProcessItem(*this, ioTaken[next], done);
      } catch (...) {
        // An exception would end the thread and, with it, the process; the item is dropped.
        done = true;
      }
      if (done) {
        ioTaken[next] = T();  // released now, not when the whole turn ends
        ++next;
        fTaken.store(ioTaken.size() - next, std::memory_order_relaxed);
        continue;
      }
      // Refused: the item and everything behind it go back to the head, ahead of newer items.
      size_t queued;
      {
        std::lock_guard lock(fLock);
        fQueue.insert(fQueue.begin(), std::make_move_iterator(ioTaken.begin() + next),
                      std::make_move_iterator(ioTaken.end()));
        fTaken.store(0, std::memory_order_relaxed);
        queued = fQueue.size();
      }
      ioTaken.clear();
      WaitForRetry(queued);
      return;
    }
  }

  // Until the retry time or a new item. The event alone cannot tell: it may still be set by
  // the enqueue of the very item that was just refused.
  void WaitForRetry(size_t iQueuedAtOffer) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RetryWaitMs);
    while (!fProcessThread.Terminated()) {
      {
        std::lock_guard lock(fLock);
        if (fQueue.size() > iQueuedAtOffer) return;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      fProcessThread.WaitForEvent(left.count());
    }
  }

  TProcessItem fOnProcessItem;
  TProcessBatch fOnProcessBatch;
  mutable std::mutex fLock;
  std::vector<T> fQueue;
  std::atomic<size_t> fTaken{0};  // taken off fQueue by the worker, not yet finished
  TSimpleThread fProcessThread;
};

}  // namespace quintor
