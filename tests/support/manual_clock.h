#pragma once
// Clocks for tests of retries, deadlines and polls, so that they count what happened
// instead of sleeping in real time. Both are safe from any thread (the code under test may
// wait on its own threads), and both go forward only: Now() wraps at 2^32 as the system
// clock does.
//
// ManualClock: a sleep or a wait that times out advances the clock by its whole duration
// at once, so twelve 10 ms polls or seven 500 ms bind pauses take no real time. A wait for
// an event that is already set returns at once without moving the clock. For waits that
// another thread is expected to end (a reply that arrives meanwhile), it first waits in
// real time for up to `realGraceMs` (default 0) before it counts the wait as timed out.
//
// Two knobs of ManualClock for what a test needs of time besides its own pauses:
// LookCosts(ms) makes every look at Now() find that much more gone (a check that looks at
// the clock between blocks of work meets its time limit after so many blocks), and
// AtWait(n, action) runs the action as the n-th wait begins (a signal that arrives while
// the code waits).
//
// SteppedClock: the test moves time itself. A sleep, or a wait that its event does not
// end, returns only once the test has advanced the clock past its end, so a test can let
// the code reach a pause (WaitUntil blocked() == 1), change the world (free a port), and
// then let the pause end. An event set meanwhile ends a wait at once, in real time. No wait
// lasts for ever: after testing_limits::kProcess of real time a held pause ends as if its
// time had passed, and the test then fails on what follows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "tests/support/test_limits.h"

namespace testclock {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(std::uint32_t start = 1000, std::uint32_t realGraceMs = 0)
      : now_(start), grace_(realGraceMs) {}

  std::uint32_t Now() override { return now_.fetch_add(lookCost_) + lookCost_; }
  void Sleep(std::uint32_t milliseconds) override {
    sleeps_.fetch_add(1);
    Advance(milliseconds);
  }
  bool Wait(platform::AutoResetEvent& event, std::uint32_t milliseconds) override {
    if (waits_.fetch_add(1) + 1 == atWait_ && atWaitAction_) atWaitAction_();
    if (milliseconds == platform::kWaitForever) return event.Wait(milliseconds);
    if (event.Wait(milliseconds < grace_ ? milliseconds : grace_)) return true;
    Advance(milliseconds);
    return false;
  }

  void Advance(std::uint32_t milliseconds) { now_.fetch_add(milliseconds); }
  // Set before the code under test runs.
  void LookCosts(std::uint32_t milliseconds) { lookCost_ = milliseconds; }
  void AtWait(int wait, std::function<void()> action) {
    atWait_ = wait;
    atWaitAction_ = std::move(action);
  }
  // Where the clock stands, without the cost of a look.
  std::uint32_t Peek() const { return now_.load(); }

  // How often the code slept or waited on this clock.
  int sleeps() const { return sleeps_.load(); }
  int waits() const { return waits_.load(); }

 private:
  std::atomic<std::uint32_t> now_;
  std::uint32_t grace_;
  std::uint32_t lookCost_ = 0;  // the knobs, set before the code under test runs
  int atWait_ = 0;
  std::function<void()> atWaitAction_;
  std::atomic<int> sleeps_{0};
  std::atomic<int> waits_{0};
};

class SteppedClock final : public platform::Clock {
 public:
  explicit SteppedClock(std::uint32_t start = 1000) : now_(start) {}

  std::uint32_t Now() override { return static_cast<std::uint32_t>(now_.load()); }
  void Sleep(std::uint32_t milliseconds) override {
    Held held(*this);
    const std::uint64_t end = now_.load() + milliseconds;
    const auto giveUp = std::chrono::steady_clock::now() + testing_limits::kProcess;
    while (now_.load() < end && std::chrono::steady_clock::now() < giveUp) {
      looks_.fetch_add(1);
      std::this_thread::sleep_for(kLook);
    }
  }
  bool Wait(platform::AutoResetEvent& event, std::uint32_t milliseconds) override {
    if (milliseconds == platform::kWaitForever) return event.Wait(milliseconds);
    Held held(*this);
    const std::uint64_t end = now_.load() + milliseconds;
    const auto giveUp = std::chrono::steady_clock::now() + testing_limits::kProcess;
    for (;;) {
      if (event.Wait(static_cast<std::uint32_t>(kLook.count()))) return true;
      if (now_.load() >= end || std::chrono::steady_clock::now() >= giveUp) return false;
      looks_.fetch_add(1);
    }
  }

  void Advance(std::uint32_t milliseconds) { now_.fetch_add(milliseconds); }

  // How many sleeps and timed waits have begun so far, and how many of them are held now,
  // waiting for the clock to pass their end. A test that steps through pauses waits for
  // pauses() == n && blocked() == 1 before it lets the n-th pause end.
  int pauses() const { return pauses_.load(); }
  int blocked() const { return blocked_.load(); }
  // How often a held pause has found the clock short of its end and kept waiting. Two more
  // looks than before an Advance mean that one of them saw the advanced clock.
  int looks() const { return looks_.load(); }

 private:
  static constexpr std::chrono::milliseconds kLook{1};

  struct Held {
    explicit Held(SteppedClock& clock) : clock_(clock) {
      clock_.pauses_.fetch_add(1);
      clock_.blocked_.fetch_add(1);
    }
    ~Held() { clock_.blocked_.fetch_sub(1); }
    SteppedClock& clock_;
  };

  std::atomic<std::uint64_t> now_;
  std::atomic<int> pauses_{0};
  std::atomic<int> blocked_{0};
  std::atomic<int> looks_{0};
};

}  // namespace testclock
