#pragma once

// A FIFO queue with its own worker thread that hands the items, one at a time and in order,
// to OnProcessItem. A handler that is not ready yet sets Done to false: its item stays at the
// head and is offered again after at most a second, or at once when another item arrives.
//
// Hand-over costs little under load: the worker takes everything queued in one turn, and a
// producer wakes the worker only when the queue goes from empty to non-empty (a worker that has
// not taken the queue yet will find the new item with the others).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes/SimpleThread.h"

namespace quintor {

// Work a thread takes over from another queue's worker at a point of its own choosing, where
// handing it over (a wake-up and a thread hop) would cost more than doing it. Inside a
// TQueueTakeOver scope, a producer that may hand its queue's items to this thread queues them
// without waking the worker and adds its gate; when the outermost scope ends, every gate's
// Run does the work here or, should the worker be busy, wakes it (what that work queues goes
// the usual way). The gate outlives its owner:
// the owner clears Run (under Lock) before its queue goes, and Run is called under Lock.
struct TQueueTakeOverGate {
  std::mutex Lock;
  std::function<void()> Run;  // under Lock; empty once the owner stops
};

class TQueueTakeOver {
 public:
  TQueueTakeOver() { ++State().Depth; }
  ~TQueueTakeOver() {
    TState& state = State();
    if (--state.Depth > 0) return;
    // Outside the scope now: what the work queues meanwhile goes the usual way.
    std::vector<std::shared_ptr<TQueueTakeOverGate>> gates;
    gates.swap(state.Gates);
    for (const auto& gate : gates) {
      try {
        std::lock_guard lock(gate->Lock);
        if (gate->Run) gate->Run();
      } catch (...) {
        // Run hands its items to the worker whatever a handler does.
      }
    }
  }
  TQueueTakeOver(const TQueueTakeOver&) = delete;
  TQueueTakeOver& operator=(const TQueueTakeOver&) = delete;

  // Whether the calling thread is inside a scope.
  static bool Active() { return State().Depth > 0; }
  // Inside a scope: iGate runs when it ends (once, however often it was added meanwhile).
  static void Add(const std::shared_ptr<TQueueTakeOverGate>& iGate) {
    auto& gates = State().Gates;
    if (std::find(gates.begin(), gates.end(), iGate) == gates.end()) gates.push_back(iGate);
  }

 private:
  struct TState {
    int Depth = 0;
    std::vector<std::shared_ptr<TQueueTakeOverGate>> Gates;
  };
  static TState& State() {
    thread_local TState tState;
    return tState;
  }
};

// Threads: Enqueue on any thread; OnProcessItem and OnTurnEnd on the queue's own thread (named
// at creation), or on a thread in ProcessHereOrWake, never two at once; the constructor,
// SetOnProcessItem, Start and the destructor on the owner's thread.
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
  // Optional, before the thread starts: runs on the worker after the items of each turn, so an
  // owner can finish in bulk what the items started (write what they buffered).
  void SetOnTurnEnd(std::function<void(TAsyncQueue& Sender)> iHandler) { fOnTurnEnd = std::move(iHandler); }
  // Optional, before the thread starts: once terminated, the worker still hands out what is
  // queued at that moment (without retries) instead of dropping it.
  void SetDrainOnStop(bool iDrain) { fDrainOnStop = iDrain; }
  // Optional: a worker woken from idle first waits this long for more items, so a steady
  // trickle is taken in batches (for owners to whom a short delay costs nothing: log sinks).
  void SetCollectDelay(int64_t iMs) { fCollectDelayMs = iMs; }
  TSimpleThread& Thread() { return fProcessThread; }
  void Start() { fProcessThread.Start(); }

  // Decides, with the queue locked, about an item that finds iBound items waiting: true appends
  // it; false means iOverflow dealt with it (dropped it, or put it in the place of a waiting
  // item of ioQueue). The items stay where iOverflow may remember them until iOnTake runs (with
  // the lock held): the worker took them, or put a refused item back at the head.
  using TOverflow = std::function<bool(std::vector<T>& ioQueue, T& ioItem)>;
  void SetBound(size_t iBound, TOverflow iOverflow, std::function<void()> iOnTake) {
    std::lock_guard lock(fLock);
    fBound = iBound;
    fOverflow = std::move(iOverflow);
    fOnTake = std::move(iOnTake);
  }

  void Enqueue(T iItem) {
    bool wake;
    {
      std::lock_guard lock(fLock);
      wake = fQueue.empty() || fRetrying;
      if (fBound > 0 && fQueue.size() >= fBound && !fOverflow(fQueue, iItem)) return;
      fQueue.push_back(std::move(iItem));
    }
    if (wake) fProcessThread.SignalEvent();
  }

  // Queues the item without waking the worker: the caller then calls ProcessHereOrWake, which
  // hands it out on the calling thread or wakes the worker.
  void EnqueueQuietly(T iItem) {
    std::lock_guard lock(fLock);
    if (fBound > 0 && fQueue.size() >= fBound && !fOverflow(fQueue, iItem)) return;
    fQueue.push_back(std::move(iItem));
  }

  // Hands out everything queued on the calling thread, as the worker would (in order, one at a
  // time, OnTurnEnd after), when the worker is idle; otherwise, or for whatever a handler
  // refused or came meanwhile, wakes the worker. Not for handlers that may block: the caller
  // waits for them.
  void ProcessHereOrWake() {
    std::vector<T> taken;
    {
      std::lock_guard lock(fLock);
      if (fQueue.empty()) return;
      if (!fWorkerBusy && !fHelperBusy && !fRetrying && !fProcessThread.Terminated()) {
        taken.swap(fQueue);
        fHelperBusy = true;
        fTaken.store(taken.size(), std::memory_order_relaxed);
        if (fOnTake) fOnTake();
      }
    }
    if (taken.empty()) {
      // The busy worker looks at the queue again after its turn; a sleeping one needs the signal.
      fProcessThread.SignalEvent();
      return;
    }
    size_t next = 0;
    for (; next < taken.size(); ++next) {
      bool done = true;
      try {
        if (fOnProcessItem) fOnProcessItem(*this, taken[next], done);
      } catch (...) {
        done = true;  // as on the worker: the item is dropped
      }
      if (!done) break;
      taken[next] = T();
      fTaken.store(taken.size() - next - 1, std::memory_order_relaxed);
    }
    if (fOnTurnEnd) {
      try {
        fOnTurnEnd(*this);
      } catch (...) {
        // As on the worker.
      }
    }
    bool wake;
    {
      std::lock_guard lock(fLock);
      // A refused item and those behind it go back to the head, for the worker to offer again.
      if (next < taken.size()) {
        fQueue.insert(fQueue.begin(), std::make_move_iterator(taken.begin() + static_cast<ptrdiff_t>(next)),
                      std::make_move_iterator(taken.end()));
        if (fOnTake) fOnTake();
      }
      fTaken.store(0, std::memory_order_relaxed);
      fHelperBusy = false;
      wake = !fQueue.empty();
    }
    if (wake) fProcessThread.SignalEvent();
  }

  // Several items in one turn of the lock and one wake-up; empties ioItems.
  void EnqueueMany(std::vector<T>& ioItems) {
    if (ioItems.empty()) return;
    bool wake;
    {
      std::lock_guard lock(fLock);
      wake = fQueue.empty() || fRetrying;
      if (fBound > 0 && fQueue.size() + ioItems.size() > fBound) {
        for (auto& item : ioItems)
          if (fQueue.size() < fBound || fOverflow(fQueue, item)) fQueue.push_back(std::move(item));
        wake = wake && !fQueue.empty();
      } else if (fQueue.empty()) {
        fQueue.swap(ioItems);
      } else {
        fQueue.insert(fQueue.end(), std::make_move_iterator(ioItems.begin()), std::make_move_iterator(ioItems.end()));
      }
    }
    ioItems.clear();
    if (wake) fProcessThread.SignalEvent();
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
    bool yielded = false;
    while (!fProcessThread.Terminated()) {
      {
        std::lock_guard lock(fLock);
        // While another thread hands out (ProcessHereOrWake), the items wait for it; it wakes
        // the worker for what is left when it is done.
        if (!fHelperBusy) {
          taken.swap(fQueue);
          fTaken.store(taken.size(), std::memory_order_relaxed);
          if (fOnTake) fOnTake();
        }
        // Cleared only here, where the lock is taken anyway: until then a helper leaves the
        // items to the worker, which is about to look for them.
        fWorkerBusy = !taken.empty();
      }
      if (taken.empty()) {
        // After a turn with work, give the processor away once before sleeping: under load the
        // producer often adds the next items meanwhile, and taking them then costs no sleep
        // and no wake-up. Idle, the yield returns at once.
        if (!yielded) {
          yielded = true;
          std::this_thread::yield();
          continue;
        }
        fProcessThread.WaitForEvent(IdleWaitMs);
        // Producers signal only the first item of a stretch, so this wait ends early only
        // when the worker is stopped.
        if (int64_t collect = fCollectDelayMs.load(std::memory_order_relaxed);
            collect > 0 && !fProcessThread.Terminated())
          fProcessThread.WaitForEvent(collect);
        continue;
      }
      yielded = false;
      if (fOnProcessBatch) {
        try {
          fOnProcessBatch(*this, taken);
        } catch (...) {
          // An exception would end the thread and, with it, the process; the items are dropped.
        }
      } else {
        ProcessOneByOne(taken);
      }
      if (fOnTurnEnd) {
        try {
          fOnTurnEnd(*this);
        } catch (...) {
          // As for the items: an exception must not end the thread.
        }
      }
      taken.clear();  // done, or terminated: dropped unprocessed
      // A burst would otherwise keep its room for good; a steady stream stays well below this.
      if (taken.capacity() > BurstCapacity) std::vector<T>().swap(taken);
      fTaken.store(0, std::memory_order_relaxed);
    }
    if (fDrainOnStop) Drain();
  }

  void Drain() {
    std::vector<T> rest;
    {
      std::lock_guard lock(fLock);
      rest.swap(fQueue);
      if (fOnTake) fOnTake();
    }
    if (rest.empty()) return;
    try {
      if (fOnProcessBatch) {
        fOnProcessBatch(*this, rest);
      } else if (fOnProcessItem) {
        for (const auto& item : rest) {
          bool done = true;
          fOnProcessItem(*this, item, done);
        }
      }
      if (fOnTurnEnd) fOnTurnEnd(*this);
    } catch (...) {
      // The thread ends either way; what is left is dropped.
    }
  }

  void ProcessOneByOne(std::vector<T>& ioTaken) {
    for (size_t next = 0; next < ioTaken.size() && (fDrainOnStop || !fProcessThread.Terminated());) {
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
      // Until the retry, every new item wakes the worker, though the queue is not empty.
      size_t queued;
      {
        std::lock_guard lock(fLock);
        fQueue.insert(fQueue.begin(), std::make_move_iterator(ioTaken.begin() + next),
                      std::make_move_iterator(ioTaken.end()));
        fTaken.store(0, std::memory_order_relaxed);
        queued = fQueue.size();
        fRetrying = true;
        if (fOnTake) fOnTake();  // the places of the waiting items moved
      }
      ioTaken.clear();
      WaitForRetry(queued);
      std::lock_guard lock(fLock);
      fRetrying = false;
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
  std::function<void(TAsyncQueue&)> fOnTurnEnd;
  mutable std::mutex fLock;
  std::vector<T> fQueue;
  bool fRetrying = false;  // under fLock: the worker waits to offer a refused item again
  // Under fLock: the worker has taken items (set until it looks again), or a thread in
  // ProcessHereOrWake hands them out.
  bool fWorkerBusy = false;
  bool fHelperBusy = false;
  size_t fBound = 0;  // under fLock; 0: unbounded
  TOverflow fOverflow;
  std::function<void()> fOnTake;
  bool fDrainOnStop = false;
  std::atomic<size_t> fTaken{0};  // taken off fQueue by the worker, not yet finished
  std::atomic<int64_t> fCollectDelayMs{0};
  TSimpleThread fProcessThread;
};

}  // namespace quintor
