// A mutex that remembers when a holder failed while holding it ("poisoned").
//
// The core is built without exceptions, so in normal operation nothing can
// leave a locked region abnormally and the mark stays clear. Code compiled with
// exceptions (the tests) can still unwind through a MutexLock; the lock then
// marks its mutex poisoned on the way out. The mark is never cleared.
//
// Thread-safety: Mutex is a plain lock; all of its members are safe to use from
// any thread as the annotations state.
#ifndef TESSIVAR_SRC_INTERNAL_MUTEX_H_
#define TESSIVAR_SRC_INTERNAL_MUTEX_H_

#include <exception>
#include <mutex>

#include "internal/thread_annotations.h"

namespace tessivar::internal {

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  // A lock identifies a place in memory; copying or moving one is meaningless.
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() UNLOCK_FUNCTION() { mu_.unlock(); }

  // True once some holder has failed while holding the lock.
  bool poisoned() const EXCLUSIVE_LOCKS_REQUIRED(this) { return poisoned_; }
  void mark_poisoned() EXCLUSIVE_LOCKS_REQUIRED(this) { poisoned_ = true; }

 private:
  std::mutex mu_;
  bool poisoned_ GUARDED_BY(this) = false;
};

// RAII holder. Marks the mutex poisoned when the scope is left by an exception
// that started after the lock was taken.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu), uncaught_at_entry_(std::uncaught_exceptions()) {
    mu_->lock();
  }
  ~MutexLock() UNLOCK_FUNCTION() {
    if (std::uncaught_exceptions() > uncaught_at_entry_) mu_->mark_poisoned();
    mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
  const int uncaught_at_entry_;
};

}  // namespace tessivar::internal

#endif  // TESSIVAR_SRC_INTERNAL_MUTEX_H_
