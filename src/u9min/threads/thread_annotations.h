// Clang's thread-safety annotations: every field shared between threads names the lock
// that guards it (GUARDED_BY), and functions name the locks they need (REQUIRES) or take
// themselves (EXCLUDES). The clang builds check them with -Wthread-safety; other compilers
// see nothing.
#pragma once

#if defined(__clang__)
#define TN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TN_THREAD_ANNOTATION(no_thread_safety_analysis)
