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
//
// Only code compiled with exceptions can leave a scope that way: in the core
// (built without them) an exception passing through runs no destructors at
// all. There the holder skips the std::uncaught_exceptions() test, a
// thread-local lookup through the C++ runtime that cost more than the lock.
// The two forms live in different inline namespaces so that a program mixing
// both kinds of translation unit links each to its own form.
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
inline namespace unwinding {
#else
inline namespace non_unwinding {
#endif

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu), uncaught_at_entry_(uncaught()) {
    mu_->lock();
  }
  ~MutexLock() UNLOCK_FUNCTION() {
    if (uncaught() > uncaught_at_entry_) mu_->mark_poisoned();
    mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  static int uncaught() noexcept {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
    return std::uncaught_exceptions();
#else
    return 0;
#endif
  }

  Mutex* const mu_;
  const int uncaught_at_entry_;
};

}  // inline namespace

}  // namespace tessivar::internal

#endif  // TESSIVAR_SRC_INTERNAL_MUTEX_H_
