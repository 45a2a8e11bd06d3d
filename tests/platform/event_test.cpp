#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/tick.h"
#include "tests/support/blocking_call.h"
#include "tests/support/wait_until.h"

namespace {

using platform::AutoResetEvent;
using platform::WaitAny;

TEST(AutoResetEvent, StartsClearAndClearsOnWait) {
  AutoResetEvent e;
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  e.Set();  // setting twice is still one signal
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

TEST(AutoResetEvent, WaitTimesOutAfterItsLimit) {
  AutoResetEvent e;
  const auto start = platform::TickCount();
  EXPECT_FALSE(e.Wait(50));
  EXPECT_GE(platform::ElapsedMs(start, platform::TickCount()), 49u);
}

TEST(AutoResetEvent, SetFromAnotherThreadWakesTheWaiter) {
  AutoResetEvent e;
  std::thread t([&] { e.Set(); });
  EXPECT_TRUE(e.Wait(5000));
  t.join();
}

TEST(WaitAny, TakesTheFirstSetEventInListOrderAndOnlyThatOne) {
  AutoResetEvent a, b, c;
  b.Set();
  c.Set();
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 1);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 2);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), platform::kWaitTimedOut);
}

TEST(WaitAny, WakesWhenAnyEventIsSetLater) {
  AutoResetEvent a, b;
  testwait::BlockingCall call;
  bool setWhileItSlept = false;
  std::thread t([&] {
    setWhileItSlept = call.WaitUntilBlocked();
    b.Set();
  });
  call.Entering();
  EXPECT_EQ(WaitAny({&a, &b}, platform::kWaitForever), 1);
  t.join();
  EXPECT_TRUE(setWhileItSlept) << "the wait never went to sleep";
}

TEST(WaitAny, TimesOutWithNothingSet) {
  AutoResetEvent a, b;
  EXPECT_EQ(WaitAny({&a, &b}, 30), platform::kWaitTimedOut);
}

TEST(Tick, ElapsedIsTheAbsoluteDifferenceAcrossWrapAround) {
  EXPECT_EQ(platform::ElapsedMs(10, 25), 15u);
  EXPECT_EQ(platform::ElapsedMs(25, 10), 15u);
  EXPECT_EQ(platform::ElapsedMs(0xFFFFFFF0u, 0x10u), 0x20u);
}

}  // namespace

namespace {

// A waiter that leaves (its WaitAny returns) while another thread keeps setting the
// events must never be touched after it is gone: run under the sanitizers, this fails
// on any use of a departed waiter.
TEST(WaitAny, WaitersComingAndGoingWhileEventsAreSet) {
  platform::AutoResetEvent a, b;
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; i < 200000 && !stop; ++i) {
      a.Set();
      b.Set();
    }
  });
  for (int i = 0; i < 20000; ++i) platform::WaitAny({&a, &b}, 0);
  stop = true;
  setter.join();
}

// More WaitAny callers on one event than Set() wakes without its lock: every one of them
// still takes a signal.
TEST(WaitAny, ManyWaitersOnOneEventAllTakeASignal) {
  platform::AutoResetEvent event;
  constexpr int kWaiters = 7;
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (platform::WaitAny({&event}, 5000) == 0) ++taken;
    });
  }
  // One signal a millisecond until every waiter has taken one.
  testwait::WaitUntil(
      [&] {
        if (taken == kWaiters) return true;
        event.Set();
        return false;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(1));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken, kWaiters);
}

}  // namespace
