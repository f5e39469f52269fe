#pragma once

// A named operating-system thread with a wake-up event. The thread runs one procedure, which
// holds its own loop and checks Terminated(); WaitForEvent is how that loop sleeps.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quintor {

// Threads: the constructor, Start, SignalEvent, Terminate and the destructor run on the owner's
// thread (SignalEvent on any thread); the procedure, WaitForEvent and Terminated on the new thread.
class TSimpleThread {
 public:
  using TProc = std::function<void()>;

  TSimpleThread(bool iCreateSuspended, std::string iName, TProc iProc);
  virtual ~TSimpleThread();
  TSimpleThread(const TSimpleThread&) = delete;
  TSimpleThread& operator=(const TSimpleThread&) = delete;

  // Starts a thread created suspended; does nothing when it runs already.
  void Start();

  // Returns at once when terminated; otherwise waits for the event or the timeout and clears
  // the event. A signal given while the thread was busy ends the next wait at once.
  // True when the event was signalled.
  bool WaitForEvent(int64_t iTimeoutMs);
  void SignalEvent();

  bool Terminated() const { return fTerminated.load(std::memory_order_acquire); }
  // Asks the procedure to end and wakes it; does not wait.
  void Terminate();

  // Linux keeps at most 15 bytes of a thread name; longer names are cut at a character boundary.
  void SetThreadName(const std::string& iName);
  const std::string& GetName() const { return fName; }

 protected:
  // Terminates and joins; derived classes whose procedure uses their own members call this
  // first in their destructor, before those members die.
  void TerminateAndWait();

 private:
  void Execute();
  static void ApplyName(std::thread::native_handle_type iHandle, const std::string& iName);

  TProc fProc;
  std::string fName;
  std::thread fThread;
  std::mutex fStartLock;
  std::atomic<bool> fTerminated{false};
  // The event: a word the thread sleeps on with the kernel's futex, so signalling a busy thread
  // costs one atomic store and waking a sleeping one a single system call (no lock that the
  // woken thread would then have to take from its waker).
  std::atomic<int> fSignalled{0};
  std::atomic<bool> fSleeping{false};
};

}  // namespace quintor
