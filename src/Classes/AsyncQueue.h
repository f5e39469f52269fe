#pragma once

// A FIFO queue with its own worker thread that hands the items, one at a time and in order,
// to OnProcessItem. A handler that is not ready yet sets Done to false: its item stays at the
// head and is offered again after at most a second, or at once when another item arrives.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "Classes/SimpleThread.h"

namespace quintor {

// Threads: Enqueue on any thread; OnProcessItem on the queue's own thread (named at creation);
// the constructor, SetOnProcessItem, Start and the destructor on the owner's thread.
template <typename T>
class TAsyncQueue {
 public:
  using TProcessItem = std::function<void(TAsyncQueue& Sender, const T& Item, bool& Done)>;

  static constexpr int64_t IdleWaitMs = 10000;
  static constexpr int64_t RetryWaitMs = 1000;

  TAsyncQueue(bool iCreateSuspended, const std::string& iName)
      : fProcessThread(true, iName, [this] { Run(); }) {
    if (!iCreateSuspended) fProcessThread.Start();
  }
  // fProcessThread is the last member, so it is stopped and joined before the queue dies; the
  // worker stops at its next loop turn and items still queued are dropped unprocessed.
  ~TAsyncQueue() = default;

  TAsyncQueue(const TAsyncQueue&) = delete;
  TAsyncQueue& operator=(const TAsyncQueue&) = delete;

  // Set before the thread starts.
  void SetOnProcessItem(TProcessItem iHandler) { fOnProcessItem = std::move(iHandler); }
  TSimpleThread& Thread() { return fProcessThread; }
  void Start() { fProcessThread.Start(); }

  void Enqueue(T iItem) {
    {
      std::lock_guard lock(fLock);
      fQueue.push_back(std::move(iItem));
    }
    fProcessThread.SignalEvent();
  }

  size_t Count() const {
    std::lock_guard lock(fLock);
    return fQueue.size();
  }

 private:
  void Run() {
    bool haveItem = false;
    size_t queuedAtOffer = 0;
    T item{};
    {
      std::lock_guard lock(fLock);
      haveItem = PeekLocked(item, queuedAtOffer);
    }
    while (!fProcessThread.Terminated()) {
      if (!haveItem) {
        fProcessThread.WaitForEvent(IdleWaitMs);
      } else {
        bool done = true;
        try {
          if (fOnProcessItem) fOnProcessItem(*this, item, done);
        } catch (...) {
          // An exception would end the thread and, with it, the process; the item is dropped.
          done = true;
        }
        item = T{};
        if (!done) WaitForRetry(queuedAtOffer);
        // Taking the finished item off and peeking the next share one turn of the lock.
        std::lock_guard lock(fLock);
        if (done && !fQueue.empty()) fQueue.pop_front();
        haveItem = PeekLocked(item, queuedAtOffer);
        continue;
      }
      std::lock_guard lock(fLock);
      haveItem = PeekLocked(item, queuedAtOffer);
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

  bool PeekLocked(T& oItem, size_t& oQueued) {
    oQueued = fQueue.size();
    if (oQueued == 0) return false;
    oItem = fQueue.front();
    return true;
  }

  TProcessItem fOnProcessItem;
  mutable std::mutex fLock;
  std::deque<T> fQueue;
  TSimpleThread fProcessThread;
};

}  // namespace quintor
