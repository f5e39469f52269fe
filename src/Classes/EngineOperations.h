#pragma once

// Engine operations for threads other than the engine's own (a web server's client threads):
// each call is queued for the engine's thread, which runs it between its other work, and the
// caller waits for it. The engine's thread serves the queue: the headless program's main loop,
// or the desktop's event loop through the wake-up.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quintor {

class TEngine;
struct TEngineCall;

// The calls of one caller that may itself be stopped by the engine (a connection): Cancel ends
// its waits for calls the engine has not begun, so that the engine's thread, which is then
// busy stopping that caller, is not waited for by it. Calls made after Cancel fail at once.
class TEngineCallGroup {
 public:
  TEngineCallGroup() = default;
  TEngineCallGroup(const TEngineCallGroup&) = delete;
  TEngineCallGroup& operator=(const TEngineCallGroup&) = delete;
  void Cancel();

 private:
  friend class TEngineOperations;
  std::mutex fLock;
  bool fCancelled = false;
  std::vector<std::weak_ptr<TEngineCall>> fCalls;
};

// Threads: Call from any thread but the engine's; Serve, RunPending on the engine's thread;
// Close from any thread.
class TEngineOperations {
 public:
  enum TCallResult { crDone, crTimedOut, crClosed };

  explicit TEngineOperations(TEngine& iEngine);
  ~TEngineOperations();
  TEngineOperations(const TEngineOperations&) = delete;
  TEngineOperations& operator=(const TEngineOperations&) = delete;

  // Runs iWork on the engine's thread and waits for its end; an exception it raises is raised
  // here. A call the engine has not begun within iTimeout, or when the queue closes or iGroup
  // is cancelled, is dropped and never runs; one that began is always waited for, so iWork may
  // use the caller's stack.
  TCallResult Call(const std::function<void(TEngine&)>& iWork, std::chrono::milliseconds iTimeout,
                   TEngineCallGroup* iGroup = nullptr);

  // Runs the queued calls until Close.
  void Serve();
  // Runs the calls queued now; for an event loop woken by the wake-up.
  void RunPending();
  // Drops every queued call and refuses new ones; Serve returns after the call it runs.
  void Close();
  // Runs (on the calling thread) when a call is queued; the desktop posts RunPending to its
  // event loop from it. Before the first call.
  void SetWakeUp(std::function<void()> iWakeUp) { fWakeUp = std::move(iWakeUp); }

  // True while a queued call runs (engine thread): what changes now was asked for by another
  // thread, not by the engine thread's own code (the desktop's actions).
  bool IsServing() const { return fServing; }

  // Calls waiting to run (tests).
  size_t GetQueuedCount() {
    std::lock_guard lock(fLock);
    return fQueue.size();
  }

  // The root folder (ends with "/"), for the files beside the configuration.
  const std::string& GetRootFolder() const { return fRootFolder; }

 private:
  bool RunOne(std::unique_lock<std::mutex>& ioLock);

  TEngine& fEngine;
  std::string fRootFolder;
  std::function<void()> fWakeUp;
  std::mutex fLock;
  std::condition_variable fQueued;
  std::deque<std::shared_ptr<TEngineCall>> fQueue;
  bool fClosed = false;
  bool fServing = false;  // engine thread only
};

}  // namespace quintor
