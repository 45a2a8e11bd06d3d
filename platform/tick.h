#pragma once
// Millisecond time for every deadline in the project. Tick counts wrap at 2^32; callers
// compare them with ElapsedMs, which takes the absolute difference as the link's
// deadline rule does.
#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 (monotonic, never goes back).
std::uint32_t TickCount();

// Absolute difference of two tick counts, taking wrap-around into account.
inline std::uint32_t ElapsedMs(std::uint32_t from, std::uint32_t to) {
  const std::uint32_t forward = to - from;
  const std::uint32_t backward = from - to;
  return forward < backward ? forward : backward;
}

void SleepMs(std::uint32_t milliseconds);

}  // namespace platform
