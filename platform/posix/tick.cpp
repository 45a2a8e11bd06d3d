/*
 * Gives milliseconds from the monotonic clock, cut to 32 bits so the count wraps about every 49.7
 * days, and sleeps that resume with the remaining time after signals.
 */
#include "platform/tick.h"

#include <time.h>

namespace platform {

std::uint32_t TickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void SleepMs(std::uint32_t milliseconds) {
  timespec request{static_cast<time_t>(milliseconds / 1000u),
                   static_cast<long>(milliseconds % 1000u) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0) request = remaining;  // resume after signals
}

}  // namespace platform
