// The emulator's locks: a mutex, its scoped lock and a condition variable,
// annotated for clang's lock checker (-Wthread-safety), as LevelDB's
// port::Mutex and port::CondVar are.
//
//   mutable Mutex mu_;
//   int in_flight_ ABSL_GUARDED_BY(mu_) = 0;
//   CondVar idle_;  // in_flight_ became 0
//   ...
//   MutexLock lock(&mu_);
//   bool idle = WaitUntil(idle_, mu_, deadline, [this] {
//     mu_.AssertHeld();  // tells the checker the lambda runs under mu_
//     return in_flight_ == 0;
//   });
//
// Why not absl::Mutex, which carries the same annotations: Debian builds
// Abseil without the thread sanitizer's hooks, and absl::Mutex does not
// lock through pthreads, so the sanitizer (scripts/test tsan) cannot see
// its locks and reports every access it guards as a race.  These wrap the
// standard library's, which the sanitizer sees.

#ifndef ZOZURID_BOXSIM_BASE_SYNC_H_
#define ZOZURID_BOXSIM_BASE_SYNC_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace boxsim {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  // Tells the checker that the caller holds the lock (a lambda run under
  // it, say); checks nothing at run time.
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from its construction to its end.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Waits with `mu` held; it is released while waiting and held again after.
// A wait may end without a signal.
class CondVar {
 public:
  void Wait(Mutex* mu) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits until signalled or `deadline` (of any clock) passes.
  template <typename Clock, typename Duration>
  void WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait_until(lock, deadline);
    lock.release();
  }
  template <typename Rep, typename Period>
  void WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> timeout)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Waits on `cv`, `mu` held, until `done()` holds or `deadline` passes;
// returns done() as it stands then.  `done` runs with `mu` held.
template <typename Done>
bool WaitUntil(CondVar& cv, Mutex& mu, std::chrono::steady_clock::time_point deadline, Done done)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    cv.WaitUntil(&mu, deadline);
  }
  return true;
}

// Waits on `cv`, `mu` held, until `done()` holds.
template <typename Done>
void WaitFor(CondVar& cv, Mutex& mu, Done done) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
  while (!done()) cv.Wait(&mu);
}

// A mutex that the thread holding it may take again: for a lock held over
// calls out that may call back in (gateway/held.h); anything else takes a
// Mutex.
class ABSL_LOCKABLE ReentrantMutex {
 public:
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

class ABSL_SCOPED_LOCKABLE ReentrantLock {
 public:
  explicit ReentrantLock(ReentrantMutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->Lock();
  }
  ~ReentrantLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  ReentrantLock(const ReentrantLock&) = delete;
  ReentrantLock& operator=(const ReentrantLock&) = delete;

 private:
  ReentrantMutex* const mu_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BASE_SYNC_H_
