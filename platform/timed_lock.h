#pragma once
// A mutex held for a scope when it can be taken within a limit: every lock wait in the
// project is bounded, so a stuck thread shows as a failed operation, never as a hang.
//
// try_lock_for waits on the steady clock through pthread_mutex_clocklock, which
// ThreadSanitizer (as shipped with GCC 12) does not intercept: it then sees only the
// unlocks and reports every lock as broken. Under ThreadSanitizer the same bound is taken
// on the system clock, whose pthread_mutex_timedlock it does see.
#include <chrono>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define PLATFORM_TSAN_TIMED_LOCK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_TSAN_TIMED_LOCK 1
#endif
#endif

namespace platform {

inline constexpr std::chrono::milliseconds kLockLimit{1000};

// Takes the mutex within the limit; true when taken.
inline bool TryLockFor(std::timed_mutex& mutex, std::chrono::milliseconds limit = kLockLimit) {
#ifdef PLATFORM_TSAN_TIMED_LOCK
  return mutex.try_lock_until(std::chrono::system_clock::now() + limit);
#else
  return mutex.try_lock_for(limit);
#endif
}

class TimedLock {
 public:
  explicit TimedLock(std::timed_mutex& mutex, std::chrono::milliseconds limit = kLockLimit)
      : mutex_(mutex), owns_(TryLockFor(mutex, limit)) {}
  ~TimedLock() {
    if (owns_) mutex_.unlock();
  }
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;
  bool owns_lock() const { return owns_; }

 private:
  std::timed_mutex& mutex_;
  bool owns_;
};

}  // namespace platform
