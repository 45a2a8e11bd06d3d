#pragma once
// The one clock that every deadline, pause and poll of the links, the retrieval and the
// cancel token reads. Code takes a Clock& (SystemClock() unless told otherwise), so that a
// test of a retry count, a deadline or a poll interval can run on a manual clock (see
// tests/support/manual_clock.h) instead of sleeping in real time. Tests over real sockets
// keep the system clock: they are what proves the timings end to end.
//
// Ticks are milliseconds since an arbitrary start, wrapping at 2^32; compare them with
// ElapsedMs (platform/tick.h), which takes the absolute difference.
#include <cstdint>

#include "platform/event.h"
#include "platform/tick.h"

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::uint32_t Now() = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  // Waits up to `milliseconds` for the event (kWaitForever: no limit); true when it was set
  // (and is clear again), false when the time ran out.
  virtual bool Wait(AutoResetEvent& event, std::uint32_t milliseconds) = 0;
};

// Real time: TickCount, SleepMs and the event's own timed wait. Safe from any thread.
Clock& SystemClock();

}  // namespace platform
