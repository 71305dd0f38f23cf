#pragma once
// Clang's thread-safety attributes, so that the compiler checks the lock
// rules a header states: which mutex guards a member (GUARDED_BY), which a
// function needs held (REQUIRES) or must not hold (EXCLUDES), and the order
// two mutexes of one object are taken in (ACQUIRED_AFTER, checked with
// -Wthread-safety-beta). Built with clang and -Wthread-safety, a read of a
// guarded member without its mutex does not compile. Other compilers see
// nothing: every macro expands to nothing there.
//
// What the attributes cannot say stays in the header's opening comment: an
// order between mutexes of different objects (the controller's state lock
// before the run history's), a role that is not a mutex (the streamer's
// socket owner), and memory handed between threads by a protocol of its own
// (a worker's chunk, read once it is counted done).
//
// The mutexes themselves (Mutex, SharedMutex, the scoped locks, CondVar) are
// in base/mutex.h.

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define NORVALE_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef NORVALE_THREAD_ANNOTATION
#define NORVALE_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks ("mutex", "shared mutex").
#define CAPABILITY(x) NORVALE_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock for its scope (MutexLock).
#define SCOPED_CAPABILITY NORVALE_THREAD_ANNOTATION(scoped_lockable)

// On a member: read and written only with the mutex held (reads also with it
// held shared).
#define GUARDED_BY(x) NORVALE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is guarded by the mutex.
#define PT_GUARDED_BY(x) NORVALE_THREAD_ANNOTATION(pt_guarded_by(x))

// On a mutex member: taken after (before) the named mutexes, never the
// other way round.
#define ACQUIRED_AFTER(...) NORVALE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) NORVALE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On a function: called with the mutexes held (exclusively, or shared), and
// returns with them held.
#define REQUIRES(...) NORVALE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NORVALE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: takes (gives back) the mutexes; without arguments, on a
// member function of a lock, the lock itself.
#define ACQUIRE(...) NORVALE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NORVALE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NORVALE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NORVALE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// On a function: must be called without the mutexes held, because it takes
// them itself.
#define EXCLUDES(...) NORVALE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: tells the analysis that the mutex is held from here on.
#define ASSERT_CAPABILITY(x) NORVALE_THREAD_ANNOTATION(assert_capability(x))

// On a function: leaves it unchecked. Only where the analysis cannot follow
// (say why beside it).
#define NO_THREAD_SAFETY_ANALYSIS NORVALE_THREAD_ANNOTATION(no_thread_safety_analysis)
