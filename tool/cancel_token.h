#pragma once
// A request to stop a retrieval, from any thread. The retrieval checks it between status
// polls (its pauses end at once when it is set) and between frames of the download.
//
// Thread contract: Cancel and cancelled from any thread; CancelFromSignal from a signal
// handler; Pause from the one retrieving thread. A pause reads the clock it is given, so
// that a test can run the retrieval's polls on a manual clock.
#include <atomic>

#include <cstdint>

#include "platform/clock.h"
#include "platform/event.h"

namespace tool {

class CancelToken {
  static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from signal handlers");

 public:
  void Cancel() {
    flag_.store(true);
    wake_.Set();
  }
  // From a signal handler: only the lock-free flag, no wake-up; a pause in progress
  // notices it when it ends.
  void CancelFromSignal() { flag_.store(true); }
  bool cancelled() const { return flag_.load(); }
  const std::atomic<bool>* flag() const { return &flag_; }

  // Pauses for up to `milliseconds` on `clock`; false when the pause ended because of a
  // cancel.
  bool Pause(std::uint32_t milliseconds, platform::Clock& clock = platform::SystemClock()) {
    if (cancelled()) return false;
    // Woken by Cancel or at the end of the pause: the flag says which.
    static_cast<void>(clock.Wait(wake_, milliseconds));
    return !cancelled();
  }

 private:
  std::atomic<bool> flag_{false};
  platform::AutoResetEvent wake_;
};

}  // namespace tool
