#include "Classes/SimpleThread.h"

#include <pthread.h>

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

bool TSimpleThread::WaitForEvent(int64_t iTimeoutMs) {
  if (Terminated()) return false;
  if (fSignalled.exchange(false)) return true;
  std::unique_lock lock(fEventLock);
  fWaiters.fetch_add(1);
  // seq_cst on the waiter count and the flag: either the signaller sees a waiter and notifies
  // under the lock, or this predicate sees the flag.
  bool signalled = fEventCondition.wait_for(lock, std::chrono::milliseconds(iTimeoutMs),
                                            [this] { return fSignalled.load() || Terminated(); });
  fWaiters.fetch_sub(1);
  return signalled && fSignalled.exchange(false);
}

void TSimpleThread::SignalEvent() {
  // Already set: whoever set it has woken any sleeper, and a new sleeper will see the flag.
  // Skipping the store keeps a streaming producer off the worker's cache line.
  if (fSignalled.load()) return;
  fSignalled.store(true);
  if (fWaiters.load() == 0) return;
  std::lock_guard lock(fEventLock);
  fEventCondition.notify_one();  // only the thread itself ever waits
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
