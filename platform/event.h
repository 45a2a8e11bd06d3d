#pragma once
// Auto-reset events: Set() wakes one waiter (or the next wait) and the successful wait
// clears the event again. Events start clear. Safe from any thread.
//
// WaitAny waits on several events at once and takes the first one that is set, in the
// order given, so that a caller can give one event priority over another.
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace platform {

inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
inline constexpr int kWaitTimedOut = -1;

class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;
  ~AutoResetEvent();

  void Set();
  void Reset();
  // True when the event was set within the limit (and is now clear again).
  bool Wait(std::uint32_t timeout_ms);

 private:
  friend int WaitAny(std::initializer_list<AutoResetEvent*> events, std::uint32_t timeout_ms);
  struct Waiter;
  // Marks the waiter woken and notifies it, with no event lock needed for the notification.
  static void Wake(Waiter* waiter);
  void Attach(Waiter* waiter);
  void Detach(Waiter* waiter);
  // Takes the signal if set; called with mutex_ held.
  bool TryTakeLocked();

  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
  std::vector<Waiter*> waiters_;
};

// Index of the first event (in list order) that is set, clearing it; kWaitTimedOut when
// none was set within the limit. kWaitForever waits without a limit.
int WaitAny(std::initializer_list<AutoResetEvent*> events, std::uint32_t timeout_ms);

}  // namespace platform
