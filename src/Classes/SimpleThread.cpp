#include "Classes/SimpleThread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <chrono>

namespace quintor {

TSimpleThread::TSimpleThread(bool iCreateSuspended, std::string iName, TProc iProc)
    : fProc(std::move(iProc)), fName(std::move(iName)) {
  if (!iCreateSuspended) Start();
}

TSimpleThread::~TSimpleThread() { TerminateAndWait(); }

void TSimpleThread::Start() {
  std::lock_guard lock(fStartLock);
  if (fThread.joinable()) return;
  fThread = std::thread([this] { Execute(); });
}

void TSimpleThread::Execute() {
  std::string name;
  {
    std::lock_guard lock(fStartLock);
    name = fName;
  }
  if (!name.empty()) ApplyName(pthread_self(), name);
  if (fProc) fProc();
}

void TSimpleThread::TerminateAndWait() {
  Terminate();
  std::thread thread;
  {
    std::lock_guard lock(fStartLock);
    thread = std::move(fThread);
  }
  if (thread.joinable()) thread.join();
}

void TSimpleThread::Terminate() {
  fTerminated.store(true, std::memory_order_release);
  SignalEvent();
}

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic's own int");

// Sleeps while *iWord is still iExpected, at most iTimeout; returns early on a wake-up, a
// signal or a word that has changed already.
void FutexWait(std::atomic<int>& iWord, int iExpected, std::chrono::nanoseconds iTimeout) {
  timespec timeout{static_cast<time_t>(iTimeout.count() / 1000000000),
                   static_cast<long>(iTimeout.count() % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<int*>(&iWord), FUTEX_WAIT_PRIVATE, iExpected, &timeout, nullptr, 0);
}

void FutexWakeOne(std::atomic<int>& iWord) {
  syscall(SYS_futex, reinterpret_cast<int*>(&iWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

bool TSimpleThread::WaitForEvent(int64_t iTimeoutMs) {
  if (Terminated()) return false;
  if (fSignalled.exchange(0) != 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
  // seq_cst on both words, as in SignalEvent: either the signaller sees this thread asleep and
  // wakes it, or this thread sees the signal before it sleeps (the kernel checks the word again).
  fSleeping.store(true);
  while (fSignalled.load() == 0 && !Terminated()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    FutexWait(fSignalled, 0, left);
  }
  fSleeping.store(false);
  return fSignalled.exchange(0) != 0;
}

void TSimpleThread::SignalEvent() {
  // Already set: whoever set it has woken any sleeper, and a new sleeper will see the flag.
  // Skipping the store keeps a streaming producer off the worker's cache line.
  if (fSignalled.load() != 0) return;
  fSignalled.store(1);
  if (fSleeping.load()) FutexWakeOne(fSignalled);  // only the thread itself ever waits
}

void TSimpleThread::SetThreadName(const std::string& iName) {
  std::lock_guard lock(fStartLock);
  fName = iName;
  if (fThread.joinable() && !iName.empty()) ApplyName(fThread.native_handle(), iName);
}

void TSimpleThread::ApplyName(std::thread::native_handle_type iHandle, const std::string& iName) {
  size_t length = iName.size() < 15 ? iName.size() : 15;
  // Never leave half a UTF-8 sequence at the end.
  while (length > 0 && length < iName.size() && (static_cast<unsigned char>(iName[length]) & 0xC0) == 0x80) --length;
  pthread_setname_np(iHandle, iName.substr(0, length).c_str());
}

}  // namespace quintor
