// Clang thread-safety annotations. They expand to nothing on other compilers,
// so the checks run whenever the project is built with clang.
#ifndef TESSIVAR_SRC_INTERNAL_THREAD_ANNOTATIONS_H_
#define TESSIVAR_SRC_INTERNAL_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
// A use such as GUARDED_BY(mu) passes its attribute text through here and comes out as
// __attribute__((guarded_by(mu))).
#define TESSIVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The argument is dropped, so the lock expressions inside it are never compiled here.
#define TESSIVAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TESSIVAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TESSIVAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TESSIVAR_THREAD_ANNOTATION(guarded_by(x))
// This covers the data behind a pointer; GUARDED_BY covers the pointer variable itself.
#define PT_GUARDED_BY(x) TESSIVAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TESSIVAR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TESSIVAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold these locks on entry and still holds them on return.
#define EXCLUSIVE_LOCKS_REQUIRED(...) TESSIVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold these locks, which catches a self-deadlock when the function takes
// them.
#define LOCKS_EXCLUDED(...) TESSIVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define EXCLUSIVE_LOCK_FUNCTION(...) TESSIVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) TESSIVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TESSIVAR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TESSIVAR_SRC_INTERNAL_THREAD_ANNOTATIONS_H_
