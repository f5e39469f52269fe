#include "Classes/SimpleMQ.h"

#include <algorithm>
#include <random>
#include <thread>

#include "Classes/Exceptions.h"
#include "Classes/SharedRecords.h"

namespace quintor {

TGUID TGUID::NewGUID() {
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  TGUID result;
  do {
    result.Hi = (generator() & ~uint64_t{0xF000}) | 0x4000;
    result.Lo = (generator() & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);
  } while (result.IsEmpty());
  return result;
}

std::string TGUID::ToString() const {
  return Format("{%08X-%04X-%04X-%04X-%012X}", static_cast<uint32_t>(Hi >> 32),
                static_cast<uint32_t>((Hi >> 16) & 0xFFFF), static_cast<uint32_t>(Hi & 0xFFFF),
                static_cast<uint32_t>(Lo >> 48), Lo & 0xFFFFFFFFFFFFull);
}

// --- bus ---

namespace {

// Set while this thread fans out (the dispatch thread always): a receiver callback that
// publishes then queues, as the fan-out lock is already held.
thread_local bool tFanningOut = false;

// The run this thread collects (BeginRun), for one bus.
struct TRun {
  const void* Bus = nullptr;
  int Depth = 0;
  std::vector<ISimpleMQMessage> Messages;
};
thread_local TRun tRun;

// When this thread last published, on which bus; in a flood, how many more publications go
// to the queue before the clock is read again (reading it costs a fifth of a flooded publish).
struct TLastPublication {
  const void* Bus = nullptr;
  std::chrono::steady_clock::time_point At;
  unsigned FloodSkips = 0;
};
thread_local TLastPublication tLastPublication;

// A thread that publishes again this soon is in a flood: its messages are queued, so the dispatch
// thread hands them out in batches (a receiver woken per message would cost far more).
constexpr auto FloodGap = std::chrono::microseconds(20);
// Queuing is always correct (only slower for a single message), so a flood is re-checked
// only every so many publications.
constexpr unsigned FloodSkipCount = 15;

// A run this long goes out without waiting for its end.
constexpr size_t MaxRunLength = 256;

}  // namespace

TSimpleMQBus::TSimpleMQBus() : fDispatchQueue(true, "DispatchThread") {
  fDispatchQueue.SetOnProcessBatch(
      [this](TAsyncQueue<ISimpleMQMessage>&, std::vector<ISimpleMQMessage>& ioMessages) { DispatchMany(ioMessages); });
  fDispatchQueue.Start();
}

void TSimpleMQBus::AddReceiver(TGUID& oHandle, TReceiveCallback iCallback) {
  TLockGuard lock(fReceiversLock);
  oHandle = TGUID::NewGUID();
  fReceivers.push_back(TReceiverEntry{oHandle, std::move(iCallback), {}, true, {}, {}});
}

void TSimpleMQBus::AddReceiver(TGUID& oHandle, TReceiveManyCallback iCallback) {
  TLockGuard lock(fReceiversLock);
  oHandle = TGUID::NewGUID();
  fReceivers.push_back(TReceiverEntry{oHandle, {}, std::move(iCallback), true, {}, {}});
}

void TSimpleMQBus::SetReceiverPayloads(const TGUID& iHandle, bool iAll, std::vector<std::type_index> iPayloads) {
  TLockGuard lock(fReceiversLock);
  for (auto& entry : fReceivers) {
    if (entry.Handle != iHandle) continue;
    entry.All = iAll;
    entry.Payloads = std::move(iPayloads);
    return;  // handles are unique
  }
}

void TSimpleMQBus::RemoveReceiver(const TGUID& iHandle) {
  TLockGuard lock(fReceiversLock);
  std::erase_if(fReceivers, [&](const auto& iEntry) { return iEntry.Handle == iHandle; });
}

void TSimpleMQBus::Publish(ISimpleMQMessage iMessage) {
  if (!iMessage) return;
  if (tRun.Bus == this && tRun.Depth > 0) {
    tRun.Messages.push_back(std::move(iMessage));
    if (tRun.Messages.size() >= MaxRunLength) HandOutRun();
    return;
  }
  // An idle bus hands the message out on the publishing thread: that saves waking the
  // dispatch thread, a hop that costs more than the fan-out (which only enqueues). Under
  // load, or while another thread fans out, the message is queued as before.
  if (TryFanOutNow(&iMessage, 1)) return;
  fDispatchQueue.Enqueue(std::move(iMessage));
}

bool TSimpleMQBus::WaitUntilDispatched(std::chrono::milliseconds iTimeout) {
  // The dispatch queue counts the turn in progress too, so zero means handed out.
  const auto deadline = std::chrono::steady_clock::now() + iTimeout;
  while (fDispatchQueue.Count() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void TSimpleMQBus::Publish(const TGUID& iSender, std::unique_ptr<TSimpleMQPayload<>> iPayload) {
  SendTo(iSender, NullGUID, std::move(iPayload));
}

void TSimpleMQBus::SendTo(const TGUID& iSender, const TGUID& iReceiver, std::unique_ptr<TSimpleMQPayload<>> iPayload) {
  Publish(std::make_shared<TSimpleMQMessage>(iSender, iReceiver, std::move(iPayload)));
}

void TSimpleMQBus::Deliver(TReceiverEntry& ioEntry, ISimpleMQMessage&& iMessage) {
  if (ioEntry.CallbackMany) {
    ioEntry.Pending.push_back(std::move(iMessage));
    return;
  }
  try {
    ioEntry.Callback(*this, iMessage);
  } catch (...) {
    // A callback only enqueues; should that fail, this receiver misses the message, not the rest.
  }
}

void TSimpleMQBus::FanOut(ISimpleMQMessage& ioMessage) {
  const TGUID& receiver = ioMessage->GetReceiver();
  bool broadcast = receiver.IsEmpty();
  const TSimpleMQPayload<>* payload = ioMessage->GetPayload();
  std::type_index type = payload ? std::type_index(typeid(*payload)) : std::type_index(typeid(void));
  // The last receiver takes the bus's own reference, which saves a count up and down.
  TReceiverEntry* previous = nullptr;
  for (auto& entry : fReceivers) {
    if (!broadcast && entry.Handle != receiver) continue;
    if (!entry.All && std::find(entry.Payloads.begin(), entry.Payloads.end(), type) == entry.Payloads.end()) continue;
    if (previous) Deliver(*previous, ISimpleMQMessage(ioMessage));
    previous = &entry;
  }
  if (previous) Deliver(*previous, std::move(ioMessage));
  ioMessage.reset();
}

void TSimpleMQBus::HandOverPending() {
  for (auto& entry : fReceivers) {
    if (entry.Pending.empty()) continue;
    try {
      entry.CallbackMany(*this, entry.Pending);
    } catch (...) {
      // Only an allocation can fail here; the receiver misses this run, the others do not.
    }
    entry.Pending.clear();
  }
}

void TSimpleMQBus::HandOutRun() {
  // The run's messages leave the thread's collection before they are handed out: a receive
  // callback that publishes meanwhile is still inside the run and starts a fresh collection,
  // never touching the one being walked.
  std::vector<ISimpleMQMessage> run;
  run.swap(tRun.Messages);
  PublishRun(run);
  // The next run reuses the room, unless a callback has started one meanwhile.
  if (tRun.Messages.empty()) {
    run.clear();
    tRun.Messages.swap(run);
  }
}

bool TSimpleMQBus::TryFanOutNow(ISimpleMQMessage* ioMessages, size_t iCount) {
  if (tFanningOut) return false;
  // A run is a batch already: through the dispatch thread it would only gain a hop and a
  // wake-up. Single messages in a flood are queued, so that they go out in batches.
  if (iCount == 1 && tLastPublication.Bus == this && tLastPublication.FloodSkips > 0) {
    --tLastPublication.FloodSkips;
    return false;
  }
  if (iCount == 1) {
    const auto now = std::chrono::steady_clock::now();
    const bool flood = tLastPublication.Bus == this && now - tLastPublication.At < FloodGap;
    tLastPublication = {this, now, flood ? FloodSkipCount : 0};
    if (flood) return false;
  }
  if (!fReceiversLock.try_lock()) {
    // Held by the dispatch thread (then it has a run taken): queue behind it. Otherwise by
    // another thread's hand-out, which only enqueues and is soon over: a trip through the
    // dispatch thread would cost more than waiting for it.
    if (fDispatchQueue.Count() != 0) return false;
    fReceiversLock.lock();
  }
  // Scoped, so that a failure while handing out (an allocation) leaves the bus unlocked and
  // this thread able to publish again.
  TLockGuard lock(fReceiversLock, std::adopt_lock);
  // Only with nothing queued or in dispatch: a message must not pass one published before it.
  // The dispatch thread counts a run as taken until its fan-out is over, so a zero here means
  // every earlier message has been handed out.
  if (fDispatchQueue.Count() != 0) return false;
  struct TFanningOutScope {
    TFanningOutScope() { tFanningOut = true; }
    ~TFanningOutScope() { tFanningOut = false; }
    TFanningOutScope(const TFanningOutScope&) = delete;
    TFanningOutScope& operator=(const TFanningOutScope&) = delete;
  } fanningOut;
  for (size_t i = 0; i < iCount; ++i)
    if (ioMessages[i]) FanOut(ioMessages[i]);
  HandOverPending();
  return true;
}

void TSimpleMQBus::PublishRun(std::vector<ISimpleMQMessage>& ioMessages) {
  if (ioMessages.empty()) return;
  if (ioMessages.size() <= DispatchChunk && TryFanOutNow(ioMessages.data(), ioMessages.size())) {
    ioMessages.clear();
    return;
  }
  fDispatchQueue.EnqueueMany(ioMessages);
}

void TSimpleMQBus::PublishMany(std::vector<ISimpleMQMessage>& ioMessages) {
  if (tRun.Bus == this && tRun.Depth > 0) {
    for (auto& message : ioMessages)
      if (message) Publish(std::move(message));
    ioMessages.clear();
    return;
  }
  PublishRun(ioMessages);
}

void TSimpleMQBus::BeginRun() {
  if (tRun.Depth == 0) tRun.Bus = this;
  if (tRun.Bus == this) ++tRun.Depth;
}

void TSimpleMQBus::EndRun() {
  if (tRun.Bus != this || tRun.Depth == 0) return;
  if (--tRun.Depth > 0) return;
  tRun.Bus = nullptr;
  HandOutRun();
}

void TSimpleMQBus::DispatchMany(std::vector<ISimpleMQMessage>& ioMessages) {
  tFanningOut = true;
  for (size_t chunkStart = 0; chunkStart < ioMessages.size(); chunkStart += DispatchChunk) {
    size_t chunkEnd = std::min(ioMessages.size(), chunkStart + DispatchChunk);
    TLockGuard lock(fReceiversLock);
    for (size_t m = chunkStart; m < chunkEnd; ++m)
      if (ioMessages[m]) FanOut(ioMessages[m]);
    HandOverPending();
  }
}

// --- receivers ---

TSimpleMQReceiver::~TSimpleMQReceiver() { Detach(); }

void TSimpleMQReceiver::Attach() {
  if (fAttached) return;
  fBus.AddReceiver(fHandle,
                   [this](TSimpleMQBus&, std::vector<ISimpleMQMessage>& ioMessages) { ReceiveMany(ioMessages); });
  fAttached = true;
  std::lock_guard lock(fHandlersLock);
  UpdateBusFilter();
}

void TSimpleMQReceiver::UpdateBusFilter() {
  if (fAttached) fBus.SetReceiverPayloads(fHandle, fAcceptsAll, fPayloads);
}

void TSimpleMQReceiver::AddHandler(THandler iHandler, const std::type_info* iPayload) {
  std::lock_guard lock(fHandlersLock);
  fHandlers.push_back(std::move(iHandler));
  if (!iPayload)
    fAcceptsAll = true;
  else if (std::find(fPayloads.begin(), fPayloads.end(), std::type_index(*iPayload)) == fPayloads.end())
    fPayloads.emplace_back(*iPayload);
  UpdateBusFilter();
}

void TSimpleMQReceiver::Detach() {
  if (!fAttached) return;
  fBus.RemoveReceiver(fHandle);
  fAttached = false;
}

void TSimpleMQReceiver::ReceiveMany(std::vector<ISimpleMQMessage>& ioMessages) {
  for (const auto& message : ioMessages) Receive(message);
  ioMessages.clear();
}

void TSimpleMQReceiver::CatchAll(THandler iHandler) { AddHandler(std::move(iHandler), nullptr); }

void TSimpleMQReceiver::DispatchToHandlers(const ISimpleMQMessage& iMessage) {
  std::lock_guard lock(fHandlersLock);
  // By index: a handler may append another, which then sees this message too.
  for (size_t i = 0; i < fHandlers.size(); ++i) {
    try {
      fHandlers[i](*this, iMessage);
    } catch (...) {
      // A failing handler must not cost the other handlers or the next message.
    }
  }
}

TSimpleMQThreadReceiver::TSimpleMQThreadReceiver(TSimpleMQBus& iBus) : TSimpleMQThreadReceiver(iBus, nullptr) {}

TSimpleMQThreadReceiver::TSimpleMQThreadReceiver(TSimpleMQBus& iBus, std::function<void()> iAfterTurn,
                                                 bool iDrainOnStop)
    : TSimpleMQReceiver(iBus), fDrainOnStop(iDrainOnStop), fQueue(true, "ThreadSimpleMQReceiver") {
  fQueue.SetOnProcessItem([this](TAsyncQueue<ISimpleMQMessage>&, const ISimpleMQMessage& iMessage, bool&) {
    if (!fRunOpen && fTurnsAsRuns.load(std::memory_order_relaxed)) {
      GetBus().BeginRun();
      fRunOpen = true;
    }
    DispatchToHandlers(iMessage);
  });
  fQueue.SetOnTurnEnd([this, afterTurn = std::move(iAfterTurn)](TAsyncQueue<ISimpleMQMessage>&) {
    ReportDroppedLogs();
    // The run ends even when iAfterTurn raises.
    auto endRun = [this] {
      if (!fRunOpen) return;
      fRunOpen = false;
      if (!fTakeOver.load(std::memory_order_relaxed)) return GetBus().EndRun();
      // Runs what the run handed over once the hand-out is done (outside the bus's lock).
      TQueueTakeOver takeOver;
      GetBus().EndRun();
    };
    try {
      if (afterTurn) afterTurn();
    } catch (...) {
      endRun();
      throw;
    }
    endRun();
  });
  fQueue.SetDrainOnStop(iDrainOnStop);
  SetQueueBound(DefaultReceiverQueueBound);
  fQueue.Start();
  Attach();
}

void TSimpleMQThreadReceiver::SetQueueBound(size_t iBound) {
  fQueue.SetBound(
      iBound,
      [this](std::vector<ISimpleMQMessage>& ioQueue, ISimpleMQMessage& ioMessage) {
        const auto* payload = ioMessage->GetPayload();
        if (const auto* state = dynamic_cast<const TSimpleMQPayload<TParameterStateChangeMessage>*>(payload)) {
          std::string key = state->Data().Connection;
          key += '\0';
          key += state->Data().Parameter;
          auto [slot, added] = fStateSlots.try_emplace(std::move(key), ioQueue.size());
          if (added) return true;
          ioQueue[slot->second] = std::move(ioMessage);
          fCoalesced.fetch_add(1, std::memory_order_relaxed);
          return false;
        }
        if (dynamic_cast<const TSimpleMQPayload<TLogMessage>*>(payload)) {
          fDroppedLogs.fetch_add(1, std::memory_order_relaxed);
          fDroppedLogsUnreported.fetch_add(1, std::memory_order_relaxed);
          return false;
        }
        return true;
      },
      [this] { fStateSlots.clear(); });
}

void TSimpleMQThreadReceiver::ReportDroppedLogs() {
  if (fDroppedLogsUnreported.load(std::memory_order_relaxed) == 0) return;
  uint64_t dropped = fDroppedLogsUnreported.exchange(0, std::memory_order_relaxed);
  // To this receiver's own handlers only: published, the notice would reach every other
  // receiver, lagging or not.
  DispatchToHandlers(NewSimpleMQDataMessage<TLogMessage>(
      NullGUID, GetHandle(), TLogMessage(llWarning, "", Format("%d log lines dropped", dropped))));
}

TSimpleMQThreadReceiver::~TSimpleMQThreadReceiver() {
  if (fDrainOnStop) {
    // Nothing new comes after the detach; the worker hands out the rest as it ends (fQueue's
    // destruction waits for it).
    Detach();
    fQueue.Thread().Terminate();
    return;
  }
  // Stop first so a long queue is not worked off while we wait for the bus.
  fQueue.Thread().Terminate();
  Detach();
}

void TSimpleMQThreadReceiver::SetAcceptFilter(std::function<bool(const TSimpleMQMessage&)> iAccept) {
  fAccept = std::move(iAccept);
  fFiltered.store(static_cast<bool>(fAccept), std::memory_order_release);
}

void TSimpleMQThreadReceiver::Receive(const ISimpleMQMessage& iMessage) {
  if (fFiltered.load(std::memory_order_acquire) && !fAccept(*iMessage)) return;
  fQueue.Enqueue(iMessage);
}

void TSimpleMQThreadReceiver::ReceiveMany(std::vector<ISimpleMQMessage>& ioMessages) {
  if (fFiltered.load(std::memory_order_acquire))
    std::erase_if(ioMessages, [this](const ISimpleMQMessage& iMessage) { return !fAccept(*iMessage); });
  fQueue.EnqueueMany(ioMessages);
}

TSimpleMQVCLReceiver::TSimpleMQVCLReceiver(TSimpleMQBus& iBus, TPostToGUIThread iPostToGUIThread)
    : TSimpleMQReceiver(iBus), fPostToGUIThread(std::move(iPostToGUIThread)), fPending(std::make_shared<TPending>()) {
  fPending->Owner = this;
  Attach();
}

TSimpleMQVCLReceiver::~TSimpleMQVCLReceiver() {
  Detach();
  fPending->Owner = nullptr;
}

void TSimpleMQVCLReceiver::Receive(const ISimpleMQMessage& iMessage) {
  bool wasEmpty;
  {
    std::lock_guard lock(fPending->Lock);
    wasEmpty = fPending->Messages.empty();
    fPending->Messages.push_back(iMessage);
  }
  // One task per non-empty stretch: a draining task takes everything queued behind it, so a
  // busy bus does not flood the GUI thread's event queue.
  if (!wasEmpty || !fPostToGUIThread) return;
  fPostToGUIThread([weak = std::weak_ptr<TPending>(fPending)] {
    if (auto pending = weak.lock()) Drain(pending);
  });
}

void TSimpleMQVCLReceiver::Drain(const std::shared_ptr<TPending>& iPending) {
  while (iPending->Owner) {
    ISimpleMQMessage message;
    {
      std::lock_guard lock(iPending->Lock);
      if (iPending->Messages.empty()) return;
      message = std::move(iPending->Messages.front());
      iPending->Messages.pop_front();
    }
    iPending->Owner->DispatchToHandlers(message);
  }
}

}  // namespace quintor
