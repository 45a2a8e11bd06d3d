#include "platform/event.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

// A WaitAny in progress, on the waiting thread's stack: the events it waits on notify this
// shared condition. `setters` counts the Set() calls that picked it up under an event's
// lock and have not finished waking it; WaitAny returns only once it is 0, so a Set()
// never touches a waiter that is gone.
struct AutoResetEvent::Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  std::atomic<int> setters{0};
};

AutoResetEvent::~AutoResetEvent() = default;

void AutoResetEvent::Wake(Waiter* w) {
  {
    std::lock_guard<std::mutex> waiterLock(w->mutex);
    w->woken = true;
  }
  w->cv.notify_all();
}

void AutoResetEvent::Set() {
  // Every notification happens with no lock held. A thread woken while the setter still
  // held the lock would run at once (on the same core, typically) only to block on that
  // lock and switch back: two extra switches for each of the two hand-offs of a
  // downloaded frame. Nothing is allocated: Set runs once per frame.
  constexpr std::size_t kInline = 4;
  Waiter* picked[kInline];
  std::size_t count = 0;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    for (Waiter* w : waiters_) {
      if (count == kInline) {
        more = true;
        break;
      }
      w->setters.fetch_add(1, std::memory_order_relaxed);
      picked[count++] = w;
    }
  }
  cv_.notify_one();
  for (std::size_t i = 0; i < count; ++i) {
    Wake(picked[i]);
    picked[i]->setters.fetch_sub(1, std::memory_order_release);
  }
  if (more) {
    // More than four WaitAny callers on one event (none in this program): wake them all
    // the plain way, under the event's lock, which keeps them attached meanwhile. A waiter
    // woken twice only looks again.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Waiter* w : waiters_) Wake(w);
  }
}

void AutoResetEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool AutoResetEvent::TryTakeLocked() {
  if (!signalled_) return false;
  signalled_ = false;
  return true;
}

bool AutoResetEvent::Wait(std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeout_ms == kWaitForever) {
    cv_.wait(lock, [this] { return signalled_; });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return signalled_; })) {
    return false;
  }
  signalled_ = false;
  return true;
}

void AutoResetEvent::Attach(Waiter* waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiters_.push_back(waiter);
}

void AutoResetEvent::Detach(Waiter* waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

int WaitAny(std::initializer_list<AutoResetEvent*> events, std::uint32_t timeout_ms) {
  AutoResetEvent::Waiter waiter;
  for (AutoResetEvent* e : events) e->Attach(&waiter);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int taken = kWaitTimedOut;
  for (;;) {
    {
      // Clear the wake flag before looking, so a Set() after the look is not missed.
      std::lock_guard<std::mutex> lock(waiter.mutex);
      waiter.woken = false;
    }
    int index = 0;
    for (AutoResetEvent* e : events) {
      std::lock_guard<std::mutex> lock(e->mutex_);
      if (e->TryTakeLocked()) {
        taken = index;
        break;
      }
      ++index;
    }
    if (taken != kWaitTimedOut) break;
    std::unique_lock<std::mutex> lock(waiter.mutex);
    if (timeout_ms == kWaitForever) {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    } else if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; })) {
      break;
    }
  }
  // Once detached (under each event's lock) no new Set() can pick the waiter up; those that
  // did are a notification away from done.
  for (AutoResetEvent* e : events) e->Detach(&waiter);
  while (waiter.setters.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  return taken;
}

}  // namespace platform
