#pragma once

// The in-process publish/subscribe bus. Every message goes, in publication order, to every
// receiver (or to the one addressed receiver): handed out at once on the publishing thread
// while the bus is idle, else (under a flood, or behind queued messages) queued for the
// dispatch thread ("DispatchThread"). A thread
// receiver runs its handlers on its own worker; a GUI-thread receiver runs them on the GUI
// thread through a posting callback, so this unit stays free of any GUI toolkit.
//
// Handing out only enqueues: a slow receiver delays itself, never the publisher or the others.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Classes/AsyncQueue.h"
#include "Classes/ThreadSafety.h"

namespace quintor {

struct TGUID {
  uint64_t Hi = 0;
  uint64_t Lo = 0;

  bool IsEmpty() const { return Hi == 0 && Lo == 0; }
  bool operator==(const TGUID&) const = default;
  // A random (version 4) GUID.
  static TGUID NewGUID();
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::string ToString() const;
};

// As receiver: the message goes to every receiver. As sender: published by no receiver.
inline constexpr TGUID NullGUID{};

// TSimpleMQPayload<> is the abstract base of everything that travels on the bus;
// TSimpleMQPayload<T> carries one record of type T.
template <typename T = void>
class TSimpleMQPayload;

template <>
class TSimpleMQPayload<void> {
 public:
  virtual ~TSimpleMQPayload() = default;
};

template <typename T>
class TSimpleMQPayload : public TSimpleMQPayload<> {
 public:
  explicit TSimpleMQPayload(T iData) : fData(std::move(iData)) {}
  // The record starts empty and iFill writes it in place, saving a copy of a large record.
  template <typename F>
  TSimpleMQPayload(std::in_place_t, F&& iFill) {
    iFill(fData);
  }
  const T& Data() const { return fData; }

 private:
  T fData;
};

// A message owns its payload; all receivers share one message, read-only.
class TSimpleMQMessage {
 public:
  TSimpleMQMessage(const TGUID& iSender, const TGUID& iReceiver, std::unique_ptr<TSimpleMQPayload<>> iPayload)
      : fSender(iSender), fReceiver(iReceiver), fOwnedPayload(std::move(iPayload)), fPayload(fOwnedPayload.get()) {}
  virtual ~TSimpleMQMessage() = default;
  TSimpleMQMessage(const TSimpleMQMessage&) = delete;
  TSimpleMQMessage& operator=(const TSimpleMQMessage&) = delete;

  const TGUID& GetSender() const { return fSender; }
  const TGUID& GetReceiver() const { return fReceiver; }
  // nullptr only for a message made without a payload.
  const TSimpleMQPayload<>* GetPayload() const { return fPayload; }

 protected:
  TSimpleMQMessage(const TGUID& iSender, const TGUID& iReceiver) : fSender(iSender), fReceiver(iReceiver) {}
  void SetInlinePayload(const TSimpleMQPayload<>* iPayload) { fPayload = iPayload; }

 private:
  TGUID fSender;
  TGUID fReceiver;
  std::unique_ptr<TSimpleMQPayload<>> fOwnedPayload;
  const TSimpleMQPayload<>* fPayload = nullptr;
};

using ISimpleMQMessage = std::shared_ptr<const TSimpleMQMessage>;

namespace simplemq_detail {

// Message and record in one allocation (together with the reference count).
template <typename T>
class TDataMessage final : public TSimpleMQMessage {
 public:
  TDataMessage(const TGUID& iSender, const TGUID& iReceiver, T iData)
      : TSimpleMQMessage(iSender, iReceiver), fData(std::move(iData)) {
    SetInlinePayload(&fData);
  }
  template <typename F>
  TDataMessage(const TGUID& iSender, const TGUID& iReceiver, std::in_place_t, F&& iFill)
      : TSimpleMQMessage(iSender, iReceiver), fData(std::in_place, std::forward<F>(iFill)) {
    SetInlinePayload(&fData);
  }

 private:
  TSimpleMQPayload<T> fData;
};

}  // namespace simplemq_detail

template <typename T>
ISimpleMQMessage NewSimpleMQDataMessage(const TGUID& iSender, const TGUID& iReceiver, T iRecord) {
  return std::make_shared<simplemq_detail::TDataMessage<T>>(iSender, iReceiver, std::move(iRecord));
}

// The record is default-constructed inside the message and iFill(T&) fills it.
template <typename T, typename F>
ISimpleMQMessage NewSimpleMQDataMessageFrom(const TGUID& iSender, const TGUID& iReceiver, F&& iFill) {
  return std::make_shared<simplemq_detail::TDataMessage<T>>(iSender, iReceiver, std::in_place, std::forward<F>(iFill));
}

// Threads: Publish and SendTo on any thread; receive callbacks on "DispatchThread" or on the
// publishing thread (one at a time, under the receiver lock); AddReceiver and RemoveReceiver on any thread (they wait
// for the fan-out in progress).
class TSimpleMQBus {
 public:
  using TReceiveCallback = std::function<void(TSimpleMQBus& Bus, const ISimpleMQMessage& Message)>;
  // Several messages for one receiver, in order; takes them out of Messages.
  using TReceiveManyCallback = std::function<void(TSimpleMQBus& Bus, std::vector<ISimpleMQMessage>& Messages)>;

  TSimpleMQBus();
  // Undelivered messages are dropped. All receivers must be gone before.
  ~TSimpleMQBus() = default;
  TSimpleMQBus(const TSimpleMQBus&) = delete;
  TSimpleMQBus& operator=(const TSimpleMQBus&) = delete;

  // The callback runs on the dispatch thread or a publishing thread with the receiver table
  // locked: it must only enqueue and never block.
  void AddReceiver(TGUID& oHandle, TReceiveCallback iCallback);
  // The same for a receiver that takes messages in bulk: the bus hands it what one dispatch
  // turn brings for it in one call (a turn holds at most DispatchChunk messages).
  void AddReceiver(TGUID& oHandle, TReceiveManyCallback iCallback);
  void RemoveReceiver(const TGUID& iHandle);
  // Narrows what a receiver is handed to payloads of the listed classes (iAll: everything, as
  // after AddReceiver). A receiver whose handlers would ignore a message is not woken for it.
  void SetReceiverPayloads(const TGUID& iHandle, bool iAll, std::vector<std::type_index> iPayloads);

  void Publish(ISimpleMQMessage iMessage);
  // In order, as if published one by one; empties ioMessages.
  void PublishMany(std::vector<ISimpleMQMessage>& ioMessages);

  // Until the matching EndRun, what this thread publishes on this bus is collected, and then
  // handed over as one run, in order, as if published one by one: one fan-out and one wake-up
  // per receiver for all of it. For threads that publish a burst in one quick turn (a network
  // read); a run that grows long goes out in parts. Runs of one thread nest (the outermost
  // counts); a run on another bus meanwhile is not collected.
  void BeginRun();
  void EndRun();
  void Publish(const TGUID& iSender, std::unique_ptr<TSimpleMQPayload<>> iPayload);
  void SendTo(const TGUID& iSender, const TGUID& iReceiver, std::unique_ptr<TSimpleMQPayload<>> iPayload);

  // Waits until every message published before the call has been handed to its receivers (a
  // receiver with a queue may still be working on it); false when iTimeout passed first, as it
  // can while others keep publishing. For an orderly shutdown, not for the hot path.
  bool WaitUntilDispatched(std::chrono::milliseconds iTimeout);
  // Messages published and not yet handed to their receivers.
  size_t GetQueueCount() const { return fDispatchQueue.Count(); }

  template <typename T>
  void PublishData(const TGUID& iSender, T iRecord) {
    Publish(NewSimpleMQDataMessage<T>(iSender, NullGUID, std::move(iRecord)));
  }
  template <typename T>
  void SendDataTo(const TGUID& iSender, const TGUID& iReceiver, T iRecord) {
    Publish(NewSimpleMQDataMessage<T>(iSender, iReceiver, std::move(iRecord)));
  }

 private:
  static constexpr size_t DispatchChunk = 256;

  // Fans out a run of messages under one turn of the receiver lock, which also bounds how long
  // a receiver's Create or Destroy may wait.
  void DispatchMany(std::vector<ISimpleMQMessage>& ioMessages);

  struct TReceiverEntry {
    TGUID Handle;
    TReceiveCallback Callback;
    TReceiveManyCallback CallbackMany;
    bool All = true;
    std::vector<std::type_index> Payloads;
    std::vector<ISimpleMQMessage> Pending;  // for CallbackMany, within one dispatch turn
  };
  void Deliver(TReceiverEntry& ioEntry, ISimpleMQMessage&& iMessage) REQUIRES(fReceiversLock);
  // Hands one message to its receivers (those that take runs get it in HandOverPending).
  void FanOut(ISimpleMQMessage& ioMessage) REQUIRES(fReceiversLock);
  void HandOverPending() REQUIRES(fReceiversLock);
  // Fans the messages out at once when nothing is queued before them and the calling thread is
  // not publishing a flood; false when they must be queued.
  bool TryFanOutNow(ISimpleMQMessage* ioMessages, size_t iCount) EXCLUDES(fReceiversLock);
  void PublishRun(std::vector<ISimpleMQMessage>& ioMessages);
  // Hands out what this thread's run has collected so far.
  void HandOutRun();

  TMutex fReceiversLock;
  // One visit each per message: a flat table is the fastest to walk.
  std::vector<TReceiverEntry> fReceivers GUARDED_BY(fReceiversLock);
  TAsyncQueue<ISimpleMQMessage> fDispatchQueue;  // last member: stopped before the table dies
};

class TSimpleMQReceiver {
 public:
  using THandler = std::function<void(TSimpleMQReceiver& Sender, const ISimpleMQMessage& Message)>;

  virtual ~TSimpleMQReceiver();
  TSimpleMQReceiver(const TSimpleMQReceiver&) = delete;
  TSimpleMQReceiver& operator=(const TSimpleMQReceiver&) = delete;

  const TGUID& GetHandle() const { return fHandle; }
  TSimpleMQBus& GetBus() const { return fBus; }

  // Handlers run in the order they were added; one may add another from inside a handler.
  void CatchAll(THandler iHandler);

  // T is a payload class; iHandler(TSimpleMQReceiver&, const T&) gets only payloads of class T.
  template <typename T, typename F>
  void Subscribe(F iHandler) {
    AddHandler(
        [handler = std::move(iHandler)](TSimpleMQReceiver& iSender, const ISimpleMQMessage& iMessage) {
          if (const auto* payload = dynamic_cast<const T*>(iMessage->GetPayload())) handler(iSender, *payload);
        },
        &typeid(T));
  }

  // T is a record; iHandler(TSimpleMQReceiver&, const T&) gets the record of a TSimpleMQPayload<T>.
  template <typename T, typename F>
  void SubscribeData(F iHandler) {
    Subscribe<TSimpleMQPayload<T>>(
        [handler = std::move(iHandler)](TSimpleMQReceiver& iSender, const TSimpleMQPayload<T>& iPayload) {
          handler(iSender, iPayload.Data());
        });
  }

  void Publish(std::unique_ptr<TSimpleMQPayload<>> iPayload) { fBus.Publish(fHandle, std::move(iPayload)); }
  template <typename T>
  void PublishData(T iRecord) {
    fBus.PublishData<T>(fHandle, std::move(iRecord));
  }
  void SendTo(const TGUID& iReceiver, std::unique_ptr<TSimpleMQPayload<>> iPayload) {
    fBus.SendTo(fHandle, iReceiver, std::move(iPayload));
  }
  template <typename T>
  void SendDataTo(const TGUID& iReceiver, T iRecord) {
    fBus.SendDataTo<T>(fHandle, iReceiver, std::move(iRecord));
  }

 protected:
  explicit TSimpleMQReceiver(TSimpleMQBus& iBus) : fBus(iBus) {}

  // Derived receivers attach at the end of their constructor and detach first thing in their
  // destructor, so the bus never calls into a half-built or half-destroyed object.
  void Attach();
  void Detach();
  // On "DispatchThread" or a publishing thread, under the bus's receiver lock: only enqueue.
  virtual void Receive(const ISimpleMQMessage& iMessage) = 0;
  // The same for several messages in order; takes them out of ioMessages.
  virtual void ReceiveMany(std::vector<ISimpleMQMessage>& ioMessages);
  // Exceptions of a handler are swallowed; the remaining handlers still run.
  void DispatchToHandlers(const ISimpleMQMessage& iMessage);

 private:
  // iPayload: the payload class the handler takes; nullptr for every message.
  void AddHandler(THandler iHandler, const std::type_info* iPayload);
  void UpdateBusFilter();

  bool fAcceptsAll = false;
  std::vector<std::type_index> fPayloads;  // guarded by fHandlersLock

 protected:
 private:
  TSimpleMQBus& fBus;
  TGUID fHandle;
  bool fAttached = false;
  // Re-entrant so that a handler may subscribe another; a deque keeps the running handler in
  // place while one is appended.
  std::recursive_mutex fHandlersLock;
  std::deque<THandler> fHandlers;
};

// Threads: handlers on the receiver's own worker "ThreadSimpleMQReceiver"; the constructor and
// the destructor on the owner's thread; Receive where the bus hands out.
class TSimpleMQThreadReceiver : public TSimpleMQReceiver {
 public:
  explicit TSimpleMQThreadReceiver(TSimpleMQBus& iBus);
  // iAfterTurn runs on the worker after the messages it took in one turn (all it found queued)
  // went through the handlers: handlers can collect, and iAfterTurn finish the work in bulk.
  // With iDrainOnStop, the destructor detaches first and the worker then still handles every
  // message the bus delivered (a writer that must not lose what reached it).
  TSimpleMQThreadReceiver(TSimpleMQBus& iBus, std::function<void()> iAfterTurn, bool iDrainOnStop = false);
  // Stops the worker after the handler in progress; queued messages are dropped (handled first
  // with iDrainOnStop).
  ~TSimpleMQThreadReceiver() override;

  size_t GetQueueCount() const { return fQueue.Count(); }
  // A receiver that lags behind by more than iBound waiting messages keeps only the newest
  // waiting state of each parameter (the newer state takes the older one's place, so nothing
  // older follows it) and drops log messages, reporting their number to its own handlers as
  // "%d log lines dropped"; everything else is queued as before. Memory then grows with the
  // number of parameters, not with the rate. Right after construction; 0: no bound.
  void SetQueueBound(size_t iBound);
  // Since construction; any thread.
  uint64_t GetCoalescedCount() const { return fCoalesced.load(std::memory_order_relaxed); }
  uint64_t GetDroppedLogCount() const { return fDroppedLogs.load(std::memory_order_relaxed); }
  // Right after construction, for handlers that publish and never block: what they publish in
  // one turn goes to the bus as one run (TSimpleMQBus::BeginRun), at the end of the turn.
  void PublishTurnsAsRuns() { fTurnsAsRuns = true; }
  // Right after construction, with PublishTurnsAsRuns: the worker itself carries out the work
  // its run hands to queues that allow it (TQueueTakeOver: set requests of a connection that
  // never blocks), instead of waking their workers.
  void TakeOverHandedWork() { fTakeOver = true; }
  // Handlers get messages at most iMs late, in batches (TAsyncQueue::SetCollectDelay).
  void CollectFor(int64_t iMs) { fQueue.SetCollectDelay(iMs); }
  // Right after construction: a message iAccept turns down is not queued, so it never wakes
  // the worker (for handlers that would ignore it anyway). iAccept runs where the bus hands
  // out, under its receiver lock: it must be quick, and must neither block nor publish.
  void SetAcceptFilter(std::function<bool(const TSimpleMQMessage& iMessage)> iAccept);

 protected:
  void Receive(const ISimpleMQMessage& iMessage) override;
  void ReceiveMany(std::vector<ISimpleMQMessage>& ioMessages) override;

 private:
  // On the worker, between turns.
  void ReportDroppedLogs();

  bool fDrainOnStop = false;
  std::atomic<bool> fTurnsAsRuns{false};
  std::atomic<bool> fTakeOver{false};
  std::function<bool(const TSimpleMQMessage&)> fAccept;  // set once, before fFiltered
  std::atomic<bool> fFiltered{false};
  bool fRunOpen = false;  // worker only
  // Under the queue's lock: where the newest waiting state of each parameter stands, for the
  // states that came while the queue was at its bound.
  std::unordered_map<std::string, size_t> fStateSlots;
  std::atomic<uint64_t> fCoalesced{0};
  std::atomic<uint64_t> fDroppedLogs{0};
  std::atomic<uint64_t> fDroppedLogsUnreported{0};
  TAsyncQueue<ISimpleMQMessage> fQueue;
};

// Every thread receiver starts with this bound (TSimpleMQThreadReceiver::SetQueueBound): far
// above what a healthy receiver ever has waiting (a burst of a whole listing), small enough
// that its messages stay around 10 MB.
inline constexpr size_t DefaultReceiverQueueBound = 50000;

// Runs its handlers on the GUI thread. The GUI side passes a callback that runs a task on the
// GUI thread later (a queued invocation); the receiver must be created and destroyed on that
// thread, and a handler must not destroy its own receiver.
// Threads: handlers, the constructor and the destructor on the GUI thread; Receive on
// the bus's hand-out thread; iPostToGUIThread is called there too and must not block.
class TSimpleMQVCLReceiver : public TSimpleMQReceiver {
 public:
  using TPostToGUIThread = std::function<void(std::function<void()> iTask)>;

  TSimpleMQVCLReceiver(TSimpleMQBus& iBus, TPostToGUIThread iPostToGUIThread);
  // Pending messages are dropped; tasks posted earlier find the receiver gone and do nothing.
  ~TSimpleMQVCLReceiver() override;

 protected:
  void Receive(const ISimpleMQMessage& iMessage) override;

 private:
  struct TPending {
    std::mutex Lock;
    std::deque<ISimpleMQMessage> Messages;
    TSimpleMQVCLReceiver* Owner = nullptr;  // GUI thread only
  };
  static void Drain(const std::shared_ptr<TPending>& iPending);

  TPostToGUIThread fPostToGUIThread;
  std::shared_ptr<TPending> fPending;
};

}  // namespace quintor
