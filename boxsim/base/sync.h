// Waiting on an absl::CondVar until a condition holds or a deadline of the
// steady clock passes: what std::condition_variable::wait_until does with
// a predicate.  absl's own waits take absl::Time, a clock that can jump;
// the emulator's deadlines are all on the steady clock.
//
//   absl::MutexLock lock(&mu_);
//   bool idle = WaitUntil(idle_, mu_, deadline, [this] {
//     mu_.AssertHeld();  // tells the lock checker the lambda runs under mu_
//     return in_flight_ == 0;
//   });

#ifndef ZOZURID_BOXSIM_BASE_SYNC_H_
#define ZOZURID_BOXSIM_BASE_SYNC_H_

#include <chrono>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace boxsim {

// Waits on `cv`, `mu` held, until `done()` holds or `deadline` passes;
// returns done() as it stands then.  `done` runs with `mu` held.
template <typename Done>
bool WaitUntil(absl::CondVar& cv, absl::Mutex& mu, std::chrono::steady_clock::time_point deadline,
               Done done) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
  while (!done()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return done();
    cv.WaitWithTimeout(&mu, absl::FromChrono(left));
  }
  return true;
}

// Waits on `cv`, `mu` held, until `done()` holds.
template <typename Done>
void WaitFor(absl::CondVar& cv, absl::Mutex& mu, Done done) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
  while (!done()) cv.Wait(&mu);
}

// A mutex that the thread holding it may take again, annotated for the
// lock checker: absl has none, and std::recursive_mutex carries no
// annotations.  For a lock held over calls out that may call back in
// (gateway/held.h); anything else takes an absl::Mutex.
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
