// Lock annotations that clang's -Wthread-safety checks: which lock guards a
// member, which lock a function needs held, takes or gives back. Other
// compilers see nothing. The names follow clang's attributes, each with the
// QX_ prefix.
#ifndef QX_PLATFORM_THREAD_SAFETY_H
#define QX_PLATFORM_THREAD_SAFETY_H

#if defined(__clang__) && !defined(SWIG)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define QX_CAPABILITY(name) QX_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock for their scope.
#define QX_SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define QX_GUARDED_BY(lock) QX_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target is read or written only with the lock held.
#define QX_PT_GUARDED_BY(lock) QX_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the lock(s) on entry and still on return.
#define QX_REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller holds the lock(s) at least for reading (shared) on entry and
// still on return.
#define QX_REQUIRES_SHARED(...) QX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock(s) and returns holding them.
#define QX_ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function gives back the lock(s) the caller held.
#define QX_RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define QX_EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// From this call to the end of the calling function the analysis takes the
// lock as held (for reading only: _SHARED): for a lock the analysis cannot
// see taken, such as one found through a lookup.
#define QX_ASSERT_CAPABILITY(x) QX_THREAD_ANNOTATION(assert_capability(x))
#define QX_ASSERT_SHARED_CAPABILITY(x) QX_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns the lock that guards what it names.
#define QX_RETURN_CAPABILITY(x) QX_THREAD_ANNOTATION(lock_returned(x))
// Lock order: this lock is taken after / before the named ones.
#define QX_ACQUIRED_AFTER(...) QX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QX_ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// A function whose locking the analysis cannot follow; each use says why.
#define QX_NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
