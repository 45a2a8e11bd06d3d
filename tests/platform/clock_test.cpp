#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/manual_clock.h"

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
  testclock::ManualClock clock(100);
  platform::AutoResetEvent event;
  clock.Sleep(500);
  EXPECT_EQ(clock.Now(), 600u);
  EXPECT_FALSE(clock.Wait(event, 1000));
  EXPECT_EQ(clock.Now(), 1600u);
  event.Set();
  EXPECT_TRUE(clock.Wait(event, 1000));
  EXPECT_EQ(clock.Now(), 1600u) << "a set event does not move the clock";
  EXPECT_EQ(clock.sleeps(), 1);
  EXPECT_EQ(clock.waits(), 2);
}

TEST(ManualClock, AGraceLetsAnotherThreadEndTheWait) {
  testclock::ManualClock clock(0, 5000);
  platform::AutoResetEvent event;
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(clock.Wait(event, 1000));
  setter.join();
  EXPECT_EQ(clock.Now(), 0u);
}

}  // namespace
