#pragma once

// Lock contracts checked by clang's -Wthread-safety: a member marked GUARDED_BY(fLock) may only
// be touched with fLock held, a method marked REQUIRES(fLock) only be called with it held.
// Under gcc the macros are empty. The analysis knows only annotated types, hence TMutex and
// TLockGuard in place of std::mutex and std::lock_guard where members carry annotations.

#include <mutex>

#if defined(__clang__)
#define QUINTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUINTOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUINTOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUINTOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUINTOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUINTOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUINTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUINTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUINTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUINTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUINTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUINTOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quintor {

// std::mutex as a capability the analysis knows.
class CAPABILITY("mutex") TMutex {
 public:
  void lock() ACQUIRE() { fMutex.lock(); }
  void unlock() RELEASE() { fMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return fMutex.try_lock(); }

 private:
  std::mutex fMutex;
};

// std::lock_guard for TMutex.
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TMutex& iMutex) ACQUIRE(iMutex) : fMutex(iMutex) { fMutex.lock(); }
  // Takes over a lock the caller already holds (after a try_lock, say).
  TLockGuard(TMutex& iMutex, std::adopt_lock_t) REQUIRES(iMutex) : fMutex(iMutex) {}
  ~TLockGuard() RELEASE() { fMutex.unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TMutex& fMutex;
};

}  // namespace quintor
