#include "platform/event.h"

#include <algorithm>
#include <chrono>

namespace platform {

// A WaitAny in progress: the events it waits on notify this shared condition.
struct AutoResetEvent::Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
};

AutoResetEvent::~AutoResetEvent() = default;

void AutoResetEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  cv_.notify_one();
  // The waiters are woken while mutex_ is held: a WaitAny detaches under the same mutex,
  // so none can return (and its waiter, on its stack, vanish) while it is being woken.
  // WaitAny never holds its waiter's mutex while it takes an event's, so the order
  // mutex_ -> waiter mutex cannot deadlock. Nothing is copied: Set runs once per frame.
  for (Waiter* w : waiters_) {
    std::lock_guard<std::mutex> waiterLock(w->mutex);
    w->woken = true;
    w->cv.notify_all();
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
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return signalled_; })) {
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
  for (AutoResetEvent* e : events) e->Detach(&waiter);
  return taken;
}

}  // namespace platform
