#pragma once
// The mutexes of the tree, marked for Clang's thread-safety analysis (see
// base/thread_annotations.h): thin wrappers over std::mutex and
// std::shared_mutex, scoped locks the analysis follows, and a condition
// variable whose waits name the mutex they release, so that a wait without
// it held does not compile either.
//
//   base::Mutex mu_;
//   std::deque<Job> queue_ GUARDED_BY(mu_);
//   ...
//   base::MutexLock lock(mu_);
//   cv_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); });
//
// A predicate runs with the mutex held, but the analysis looks at a lambda on
// its own: one that reads guarded members says so with REQUIRES.
//
// Mutex and SharedMutex cost what the std types cost. CondVar is a
// std::condition_variable_any, the kind a wait with a std::stop_token needs;
// a wait without one pays its internal lock on each notify too.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock and Lock let it go
// for a stretch in between (a camera call, a log line); the destructor
// releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A reader-writer mutex: exclusive for what changes the guarded members,
// shared for what only reads them.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~ExclusiveLock() RELEASE() { mu_.Unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~SharedLock() RELEASE() { mu_.UnlockShared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over Mutex. Every wait is called with mu held,
// releases it while it sleeps and returns with it held again; the forms
// mirror std::condition_variable_any's (a predicate, a deadline, a stop
// token), with the same results.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu.mu_); }
  template <class Pred>
  void Wait(Mutex& mu, Pred done) REQUIRES(mu) {
    cv_.wait(mu.mu_, std::move(done));
  }
  // False when the stop came first (done still false).
  template <class Pred>
  bool Wait(Mutex& mu, std::stop_token stop, Pred done) REQUIRES(mu) {
    return cv_.wait(mu.mu_, std::move(stop), std::move(done));
  }

  template <class Clock, class Duration>
  std::cv_status WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& at)
      REQUIRES(mu) {
    return cv_.wait_until(mu.mu_, at);
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& at, Pred done)
      REQUIRES(mu) {
    return cv_.wait_until(mu.mu_, at, std::move(done));
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, std::stop_token stop, const std::chrono::time_point<Clock, Duration>& at,
                 Pred done) REQUIRES(mu) {
    return cv_.wait_until(mu.mu_, std::move(stop), at, std::move(done));
  }

  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d, Pred done) REQUIRES(mu) {
    return cv_.wait_for(mu.mu_, d, std::move(done));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, std::stop_token stop, const std::chrono::duration<Rep, Period>& d,
               Pred done) REQUIRES(mu) {
    return cv_.wait_for(mu.mu_, std::move(stop), d, std::move(done));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace base
