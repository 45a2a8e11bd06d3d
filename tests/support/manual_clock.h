#pragma once
// A clock that moves only when told to or when the code under test sleeps or waits: a
// sleep or a wait that times out advances it by the whole duration at once, so a test of
// twelve 10 ms polls or seven 500 ms bind pauses takes no real time and can count exactly
// what happened. A wait for an event that is already set returns at once without moving
// the clock. Safe from any thread (the code under test may wait on its own threads).
//
// For waits that another thread is expected to end (a reply that arrives meanwhile), the
// manual clock first waits in real time for up to `realGraceMs` (default 0) before it
// counts the wait as timed out.
#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace testclock {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(std::uint32_t start = 1000, std::uint32_t realGraceMs = 0)
      : now_(start), grace_(realGraceMs) {}

  std::uint32_t Now() override { return now_.load(); }
  void Sleep(std::uint32_t milliseconds) override {
    sleeps_.fetch_add(1);
    Advance(milliseconds);
  }
  bool Wait(platform::AutoResetEvent& event, std::uint32_t milliseconds) override {
    waits_.fetch_add(1);
    if (milliseconds == platform::kWaitForever) return event.Wait(milliseconds);
    if (event.Wait(milliseconds < grace_ ? milliseconds : grace_)) return true;
    Advance(milliseconds);
    return false;
  }

  void Advance(std::uint32_t milliseconds) { now_.fetch_add(milliseconds); }

  // How often the code slept or waited on this clock.
  int sleeps() const { return sleeps_.load(); }
  int waits() const { return waits_.load(); }

 private:
  std::atomic<std::uint32_t> now_;
  std::uint32_t grace_;
  std::atomic<int> sleeps_{0};
  std::atomic<int> waits_{0};
};

}  // namespace testclock
