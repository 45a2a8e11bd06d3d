#include "platform/event.h"

#include <algorithm>
#include <chrono>

namespace platform {

// A WaitAny in progress: the events it waits on notify this shared condition. Owned
// jointly by the waiting thread and any Set() waking it, so that Set() can notify after
// letting go of every lock.
struct AutoResetEvent::Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
};

AutoResetEvent::~AutoResetEvent() = default;

void AutoResetEvent::Set() {
  // Every notification happens with no lock held. A thread woken while the setter still
  // held the lock would run at once (on the same core, typically) only to block on that
  // lock and switch back: two extra switches for each of the two hand-offs of a
  // downloaded frame. The waiters are kept alive by the references taken here, so a
  // WaitAny that returns meanwhile frees nothing that is still used.
  constexpr std::size_t kInline = 4;  // a link has one WaitAny caller per event
  std::shared_ptr<Waiter> inline_waiters[kInline];
  std::vector<std::shared_ptr<Waiter>> more_waiters;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    for (const auto& w : waiters_) {
      if (count < kInline) {
        inline_waiters[count++] = w;
      } else {
        more_waiters.push_back(w);
      }
    }
  }
  cv_.notify_one();
  auto wake = [](const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard<std::mutex> waiterLock(w->mutex);
      w->woken = true;
    }
    w->cv.notify_all();
  };
  for (std::size_t i = 0; i < count; ++i) wake(inline_waiters[i]);
  for (const auto& w : more_waiters) wake(w);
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

void AutoResetEvent::Attach(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiters_.push_back(waiter);
}

void AutoResetEvent::Detach(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

int WaitAny(std::initializer_list<AutoResetEvent*> events, std::uint32_t timeout_ms) {
  const auto shared_waiter = std::make_shared<AutoResetEvent::Waiter>();
  AutoResetEvent::Waiter& waiter = *shared_waiter;
  for (AutoResetEvent* e : events) e->Attach(shared_waiter);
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
  for (AutoResetEvent* e : events) e->Detach(shared_waiter);
  return taken;
}

}  // namespace platform
