/*
 * Hands work from other threads to the engine's thread and blocks each caller until its work has
 * ended or been dropped. Call queues a shared record, which Serve or RunPending takes out through
 * RunOne; the record's state, under its own lock, decides whether the engine or a drop gets it
 * first. No code here takes a record's lock while holding the queue's, so RunOne may do the
 * reverse.
 */
#include "Classes/EngineOperations.h"

#include <algorithm>
#include <filesystem>

#include "Classes/Engine.h"

namespace quintor {

struct TEngineCall {
  enum TState { ecsQueued, ecsRunning, ecsFinished, ecsDropped };
  const std::function<void(TEngine&)>* Work = nullptr;  // the caller's, valid while it waits
  std::mutex Lock;
  std::condition_variable Changed;
  TState State = ecsQueued;
  std::exception_ptr Error;

  // False when the call had already begun.
  bool Drop() {
    std::lock_guard lock(Lock);
    if (State != ecsQueued) return false;
    State = ecsDropped;
    Changed.notify_all();
    return true;
  }
};

void TEngineCallGroup::Cancel() {
  std::vector<std::weak_ptr<TEngineCall>> calls;
  {
    std::lock_guard lock(fLock);
    fCancelled = true;
    calls.swap(fCalls);
  }
  for (auto& weak : calls)
    if (auto call = weak.lock()) call->Drop();
}

TEngineOperations::TEngineOperations(TEngine& iEngine)
    : fEngine(iEngine), fRootFolder(std::filesystem::path(iEngine.GetConfigFilename()).parent_path().string() + "/") {}

TEngineOperations::~TEngineOperations() { Close(); }

TEngineOperations::TCallResult TEngineOperations::Call(const std::function<void(TEngine&)>& iWork,
                                                       std::chrono::milliseconds iTimeout, TEngineCallGroup* iGroup) {
  auto call = std::make_shared<TEngineCall>();
  call->Work = &iWork;
  if (iGroup) {
    std::lock_guard lock(iGroup->fLock);
    // Checked and registered under one lock, so Cancel either finds this call in the list or makes
    // it fail here.
    if (iGroup->fCancelled) return crClosed;
    std::erase_if(iGroup->fCalls, [](const std::weak_ptr<TEngineCall>& i) { return i.expired(); });
    iGroup->fCalls.push_back(call);
  }
  {
    std::lock_guard lock(fLock);
    if (fClosed) return crClosed;
    fQueue.push_back(call);
  }
  fQueued.notify_one();
  if (fWakeUp) fWakeUp();

  std::unique_lock lock(call->Lock);
  const auto deadline = std::chrono::steady_clock::now() + iTimeout;
  // The state is read again after a timeout: the engine may have begun the call just as the
  // deadline passed, and then it must be waited for.
  while (call->State == TEngineCall::ecsQueued)
    if (call->Changed.wait_until(lock, deadline) == std::cv_status::timeout && call->State == TEngineCall::ecsQueued) {
      // The record stays in fQueue; RunOne later skips it by its state, without touching Work,
      // which may be gone by then.
      call->State = TEngineCall::ecsDropped;
      return crTimedOut;
    }
  // Begun: it ends whatever happens meanwhile, and the work uses this stack until then.
  call->Changed.wait(lock, [&] { return call->State != TEngineCall::ecsRunning; });
  if (call->State == TEngineCall::ecsDropped) return crClosed;
  if (call->Error) std::rethrow_exception(call->Error);
  return crDone;
}

bool TEngineOperations::RunOne(std::unique_lock<std::mutex>& ioLock) {
  if (fQueue.empty()) return false;
  std::shared_ptr<TEngineCall> call = std::move(fQueue.front());
  fQueue.pop_front();
  ioLock.unlock();
  {
    std::lock_guard lock(call->Lock);
    if (call->State != TEngineCall::ecsQueued) {
      ioLock.lock();
      return true;
    }
    // From here Drop returns false and the timeout no longer applies, so Work stays valid while it
    // runs.
    call->State = TEngineCall::ecsRunning;
  }
  std::exception_ptr error;
  fServing = true;
  try {
    (*call->Work)(fEngine);
  } catch (...) {
    error = std::current_exception();
  }
  fServing = false;
  {
    std::lock_guard lock(call->Lock);
    // Stored before the state changes: once this lock is released the caller may return, and the
    // shared pointer alone keeps the record.
    call->Error = error;
    call->State = TEngineCall::ecsFinished;
    call->Changed.notify_all();
  }
  ioLock.lock();
  return true;
}

void TEngineOperations::Serve() {
  std::unique_lock lock(fLock);
  while (!fClosed) {
    fQueued.wait(lock, [this] { return fClosed || !fQueue.empty(); });
    if (!fClosed) RunOne(lock);
  }
}

void TEngineOperations::RunPending() {
  std::unique_lock lock(fLock);
  size_t count = fQueue.size();  // what came meanwhile waits for the next wake-up
  while (count-- > 0 && !fClosed && RunOne(lock)) {
  }
}

void TEngineOperations::Close() {
  std::deque<std::shared_ptr<TEngineCall>> dropped;
  {
    std::lock_guard lock(fLock);
    fClosed = true;
    dropped.swap(fQueue);
  }
  fQueued.notify_all();
  // A running call has already left fQueue, so its caller still gets the result.
  for (auto& call : dropped) call->Drop();
}

}  // namespace quintor
