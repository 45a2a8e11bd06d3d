/*
 * Checks that CancelToken::Pause waits on whatever clock it is given and returns true once the
 * full time has passed. After Cancel, called before the pause or from another thread during it,
 * Pause returns false and the clock does not advance.
 */
#include "tool/cancel_token.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/manual_clock.h"
#include "tests/support/test_limits.h"

namespace {

TEST(CancelToken, APauseRunsOnTheGivenClockAndEndsForACancel) {
  tool::CancelToken token;
  testclock::ManualClock clock(0);
  EXPECT_TRUE(token.Pause(500, clock));
  EXPECT_EQ(clock.Now(), 500u) << "the whole pause, on the clock";
  token.Cancel();
  EXPECT_FALSE(token.Pause(500, clock));
  EXPECT_EQ(clock.Now(), 500u) << "a cancelled token does not pause";
  EXPECT_TRUE(token.cancelled());
}

TEST(CancelToken, ACancelFromAnotherThreadEndsARealPauseAtOnce) {
  tool::CancelToken token;
  // The grace lets the wait take the wake-up in real time; the pause is far longer.
  const auto grace = static_cast<std::uint32_t>(testing_limits::kProcess.count());
  testclock::ManualClock clock(0, grace);
  std::thread canceller([&] { token.Cancel(); });
  // Cancel may run before Pause starts or while it waits; either way Pause must return false.
  EXPECT_FALSE(token.Pause(grace, clock));
  canceller.join();
  EXPECT_EQ(clock.Now(), 0u) << "woken by the cancel, not by the time";
}

}  // namespace
