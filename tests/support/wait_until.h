#pragma once
// The one way a test waits for something another thread or process does: it asks again
// every few milliseconds, never longer than the limit it is given (one of
// tests/support/test_limits.h, usually).
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/test_limits.h"

namespace testwait {

// How long a waiting test sleeps between two looks, unless a look is costly (one that
// starts a program, say) and the caller asks for fewer.
inline constexpr std::chrono::milliseconds kLookEvery{5};

// Calls `done` until it returns true or `limit` has passed; true when it did. `done` is
// called at least once, and once more after the limit, so that a condition that came true
// during the last pause still counts.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = testing_limits::kExchange,
                      std::chrono::milliseconds every = kLookEvery) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace testwait
