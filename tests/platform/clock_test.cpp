/*
 * Tests the Clock interface through the system clock and two test clocks. Wait returns true when
 * its auto-reset event is set and false when the limit passes, and a successful wait clears the
 * event. ManualClock jumps its time forward at once on sleeps and timed-out waits, and counts
 * both. SteppedClock holds a waiter until the test moves time past the wait's end or sets its
 * event.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"

namespace {

TEST(SystemClock, WaitsForAnEventOrForTheLimit) {
  platform::Clock& clock = platform::SystemClock();
  platform::AutoResetEvent event;
  const std::uint32_t start = clock.Now();
  EXPECT_FALSE(clock.Wait(event, 30));
  EXPECT_GE(platform::ElapsedMs(start, clock.Now()), 29u);
  event.Set();
  EXPECT_TRUE(clock.Wait(event, 1000));
  EXPECT_FALSE(clock.Wait(event, 0)) << "the wait cleared the event";
}

TEST(ManualClock, SleepsAndTimedOutWaitsAdvanceItAtOnce) {
  // The clock starts at 100 ms.
  testclock::ManualClock clock(100);
  platform::AutoResetEvent event;
  clock.Sleep(500);
  EXPECT_EQ(clock.Now(), 600u);
  EXPECT_FALSE(clock.Wait(event, 1000));
  // A timed-out 1000 ms wait adds the whole limit: 600 + 1000 = 1600.
  EXPECT_EQ(clock.Now(), 1600u);
  event.Set();
  EXPECT_TRUE(clock.Wait(event, 1000));
  EXPECT_EQ(clock.Now(), 1600u) << "a set event does not move the clock";
  EXPECT_EQ(clock.sleeps(), 1);
  EXPECT_EQ(clock.waits(), 2);
}

TEST(ManualClock, AGraceLetsAnotherThreadEndTheWait) {
  // The second argument is a grace period in which another thread may set the event, so the wait
  // succeeds and the clock stays at 0.
  testclock::ManualClock clock(0, 5000);
  platform::AutoResetEvent event;
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(clock.Wait(event, 1000));
  setter.join();
  EXPECT_EQ(clock.Now(), 0u);
}

TEST(SteppedClock, APauseEndsWhenTheTestMovesTimePastItsEndOrWhenItsEventIsSet) {
  testclock::SteppedClock clock(0);
  platform::AutoResetEvent event;
  bool timedOut = false;
  std::thread waiter([&] { timedOut = !clock.Wait(event, 500); });
  ASSERT_TRUE(testwait::WaitUntil([&] { return clock.pauses() == 1 && clock.blocked() == 1; }));
  clock.Advance(499);
  const int looked = clock.looks();
  // Waits until the waiter has looked at the time at least twice more after the advance, which
  // shows it saw 499 and stayed blocked. A waiter that left early would end this loop through
  // blocked == 0 and fail the next check.
  ASSERT_TRUE(testwait::WaitUntil([&] { return clock.looks() >= looked + 2 || clock.blocked() == 0; }));
  EXPECT_EQ(clock.blocked(), 1) << "held until the clock passes its end";
  clock.Advance(1);
  waiter.join();
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(clock.blocked(), 0);

  std::thread woken([&] { timedOut = !clock.Wait(event, 500); });
  ASSERT_TRUE(testwait::WaitUntil([&] { return clock.pauses() == 2 && clock.blocked() == 1; }));
  event.Set();
  woken.join();
  EXPECT_FALSE(timedOut) << "the event ends the wait without the clock";
  // Time stays at 500 from the first wait, because the set event ended the second wait without
  // moving it.
  EXPECT_EQ(clock.Now(), 500u);
}

}  // namespace
