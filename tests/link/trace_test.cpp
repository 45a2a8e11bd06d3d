/*
 * Tests the tracing layer, where one sink shared by all threads receives each line. TraceWith
 * builds its text only when a sink is set, ScopedTraceSink installs a sink for a scope, and
 * ScopedTraceTag prefixes the lines of its own thread. Other tests check that calls from many
 * threads reach the sink one at a time and stop once ClearTraceSink returns. The last group checks
 * that a scripted link's Transact writes one summary line without changing what is sent or
 * received.
 */
#include "link/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/result_codes.h"
#include "tests/support/scripted_link.h"

namespace {

TEST(Trace, SaysNothingAndBuildsNothingWithoutASink) {
  // Starts from no sink, whatever an earlier test left set.
  ASSERT_TRUE(ilink::ClearTraceSink());
  EXPECT_FALSE(ilink::TraceOn());
  int built = 0;
  // A count still at 0 afterwards shows that, without a sink, the line is never built.
  ilink::TraceWith([&] {
    ++built;
    return std::string("never");
  });
  ilink::Trace("nobody hears this");
  EXPECT_EQ(built, 0);
}

TEST(Trace, LinesReachTheSinkUntilTheScopeEnds) {
  std::vector<std::string> lines;
  {
    ilink::ScopedTraceSink sink([&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(ilink::TraceOn());
    ilink::Trace("one");
    ilink::TraceWith([] { return std::string("two"); });
  }
  // Once the scope ends the sink is gone, so "three" is dropped and only two lines were collected.
  EXPECT_FALSE(ilink::TraceOn());
  ilink::Trace("three");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ilink::DottedText(0xC6336402u), "198.51.100.2");
  EXPECT_EQ(ilink::DottedText(0), "0.0.0.0");
}

TEST(Trace, CallsFromManyThreadsAreSerializedAndNoneRunsAfterTheSinkIsCleared) {
  // The sink appends to a vector without a lock of its own: only serialized calls keep it
  // whole (and the thread sanitizer quiet). Once ClearTraceSink has returned, the sink must
  // never run again, so a flag set right after it must never be seen inside the sink.
  std::vector<std::string> lines;
  std::atomic<bool> cleared{false};
  std::atomic<int> lateCalls{0};
  std::atomic<int> calls{0};
  ASSERT_TRUE(ilink::SetTraceSink([&](const std::string& line) {
    if (cleared.load()) ++lateCalls;
    lines.push_back(line);
    ++calls;
  }));
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < kLines; ++i) ilink::Trace(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  // Cleared midway, while every thread is still tracing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until every thread has started and at least kLines lines have arrived, so the clear
  // lands midway. The 10 s deadline keeps a stalled machine from hanging the test.
  while ((started.load() < kThreads || calls.load() < kLines) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(ilink::ClearTraceSink());
  cleared = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lateCalls.load(), 0);
  // At least kLines lines arrived before the clear, and each one is whole, keeping its
  // thread:index separator.
  EXPECT_GE(lines.size(), static_cast<std::size_t>(kLines));
  for (const std::string& line : lines) ASSERT_NE(line.find(':'), std::string::npos);
}

// --- Transact ---------------------------------------------------------------------------

struct TransactCase {
  const char* what;
  std::int32_t sendResult;
  std::vector<std::uint8_t> reply;  // empty: Receive fails with receiveFailure
  std::int32_t receiveFailure;
  const char* expected;  // the line up to its milliseconds
};

TEST(Trace, TransactSaysRequestReplyLengthAndResultWithoutChangingTheExchange) {
  const TransactCase cases[] = {
      {"answered",
       0,
       {0x18, 0x07, 0x00},
       0,
       "transact: request 18 (1 bytes), reply 3 bytes, result 0 No Error, "},
      {"no reply",
       0,
       {},
       ilink::kCannotReadResponse,
       "transact: request 18 (1 bytes), reply 0 bytes, result -4 Cannot Read Response, "},
      {"not sent",
       ilink::kCannotSendMessage,
       {},
       0,
       "transact: request 18 (1 bytes), reply 0 bytes, result -2 Cannot Send Message, "},
  };
  for (const TransactCase& c : cases) {
    // The same exchange without and with a trace: requests, result and reply must agree.
    struct Run {
      std::vector<std::vector<std::uint8_t>> requests;
      std::int32_t result = 0;
      std::uint32_t length = 0;
      std::vector<std::uint8_t> reply;
    };
    // A fresh scripted link on each call gives the silent and the traced run the same script: one
    // send result and either one reply or one receive failure.
    auto exchange = [&] {
      testlink::ScriptedLink link;
      link.SetSendResult(c.sendResult);
      if (c.reply.empty()) {
        link.AddFailure(c.receiveFailure);
      } else {
        link.AddReply(c.reply);
      }
      const std::uint8_t request = 0x18;
      Run run;
      // Prefilled with 0xEE, so bytes the exchange leaves untouched must also match between the
      // two runs.
      run.reply.assign(8, 0xEE);
      run.result = link.Transact(&request, 1, run.reply.data(), &run.length, 8);
      run.requests = link.requests();
      return run;
    };
    const Run silent = exchange();
    std::vector<std::string> lines;
    Run traced;
    {
      ilink::ScopedTraceSink sink([&](const std::string& line) {
        // Only lines starting with "transact:" are kept, so any other trace line cannot upset the
        // count of exactly one.
        if (line.rfind("transact:", 0) == 0) lines.push_back(line);
      });
      traced = exchange();
    }
    EXPECT_EQ(traced.requests, silent.requests) << c.what;
    EXPECT_EQ(traced.result, silent.result) << c.what;
    EXPECT_EQ(traced.length, silent.length) << c.what;
    EXPECT_EQ(traced.reply, silent.reply) << c.what;
    ASSERT_EQ(lines.size(), 1u) << c.what;
    // Compared only up to the elapsed time, which varies. The request shows as hex bytes, 0x18 as
    // 18, and the result as code plus table text, such as -4 Cannot Read Response. Of the rest,
    // only the closing " ms" is checked.
    EXPECT_EQ(lines[0].substr(0, std::string(c.expected).size()), c.expected) << c.what;
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ms") << c.what;
  }
}

TEST(Trace, TransactWithANullArgumentSendsAndTracesNothing) {
  std::vector<std::string> lines;
  ilink::ScopedTraceSink sink([&](const std::string& line) {
    if (line.rfind("transact:", 0) == 0) lines.push_back(line);
  });
  testlink::ScriptedLink link;
  std::uint32_t length = 0;
  // A null request is refused with kCannotSendMessage, before anything is sent or traced.
  EXPECT_EQ(link.Transact(nullptr, 1, nullptr, &length, 0), ilink::kCannotSendMessage);
  EXPECT_TRUE(link.requests().empty());
  EXPECT_TRUE(lines.empty());
}

TEST(Trace, ATagNamesTheLinesOfItsOwnThreadOnlyAndNests) {
  std::vector<std::string> lines;
  ilink::ScopedTraceSink sink([&](const std::string& line) { lines.push_back(line); });
  {
    ilink::ScopedTraceTag outer("QX1 198.51.100.2");
    ilink::Trace("connect");
    std::thread other([] { ilink::Trace("untagged thread"); });
    other.join();
    {
      ilink::ScopedTraceTag inner("QX2");
      ilink::Trace("inner");
    }
    ilink::Trace("outer again");
  }
  ilink::Trace("after");
  // The other thread's line has no prefix. The inner tag replaces the outer one while it lives,
  // and the outer tag returns once it ends.
  EXPECT_EQ(lines, (std::vector<std::string>{"QX1 198.51.100.2: connect", "untagged thread", "QX2: inner",
                                             "QX1 198.51.100.2: outer again", "after"}));
}

}  // namespace
