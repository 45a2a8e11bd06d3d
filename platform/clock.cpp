/*
 * Backs SystemClock with a single RealClock, built on first call, that passes each call straight
 * to TickCount, SleepMs and the event's own timed wait.
 */
#include "platform/clock.h"

namespace platform {

namespace {

class RealClock final : public Clock {
 public:
  std::uint32_t Now() override { return TickCount(); }
  void Sleep(std::uint32_t milliseconds) override { SleepMs(milliseconds); }
  bool Wait(AutoResetEvent& event, std::uint32_t milliseconds) override { return event.Wait(milliseconds); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace platform
