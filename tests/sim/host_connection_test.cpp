// The instrument's framing, against a scripted host over a fake byte stream: reassembly
// and acknowledgements of host frames, reply frames and the wait for the host's 0x06,
// everything a hostile host can send, and the frame faults.
#include "sim/host_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "link/wire/ii_codec.h"
#include "link/wire/login_codec.h"
#include "tests/support/sim_instrument_fixture.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_builders.h"

namespace ardo_sim {
namespace {
namespace ii = ilink::ii;
namespace login = ilink::login;
using Bytes = std::vector<std::uint8_t>;

// The bytes the garbage fault writes ahead of a reply frame, as the tests count them. FakeHost and
// Frames recognise and strip them by comparing a write's first eight bytes.
const Bytes kGarbage{'G', 'A', 'R', 'B', 'A', 'G', 'E', '!'};

// A login table where each entry is 255 minus its index, used both by the fixture and by the login
// request.
login::LoginTable TestTable() {
  login::LoginTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(255 - i);
  return table;
}

// The host's login message, which Run puts first in the script unless told not to.
Bytes LoginMessage() { return testwire::LoginRequest(TestTable(), "QX1", "host", 0); }

using testwire::Frame;
using testwire::SizedReplyRequest;
// A host message as the host cuts it into frames.
Bytes Framed(const Bytes& message) { return testwire::HostMessage(message); }

// A host over a fake stream. It sends the steps of its script one at a time: the next
// one once the instrument has written the last frame of a reply (a frame without the
// more bit). It answers every instrument frame that has the more bit with a lone 0x06
// unless told otherwise. With the script used up it closes the connection, or goes quiet.
class FakeHost : public ByteStream {
 public:
  // Steps still to send. Each is a whole byte string that is added to readable at once.
  std::deque<Bytes> script;
  // When false, frames with the more bit go unanswered, so the instrument waits for an
  // acknowledgement that never comes.
  bool auto_ack = true;
  // When false, a used-up script leaves the host silent instead of closed, so reads time out.
  bool close_at_end = true;
  // Called for each write before the default reaction; return true to replace it.
  std::function<bool(FakeHost&, const Bytes&)> react;
  // Every write in order, one entry per Write call, kept for Frames to decode.
  std::vector<Bytes> writes;
  // Bytes the instrument has not yet read.
  Bytes readable;
  // Reads that found nothing to give after the instrument had answered: the connection is
  // idle. Counted on the connection's thread, read by the test's (shared, so that a host
  // can still be replaced by a fresh one).
  std::shared_ptr<std::atomic<int>> idle_reads = std::make_shared<std::atomic<int>>(0);

  // Queues the first step. Run calls it once before the connection starts.
  void Start() { Next(); }
  // Moves the next step, if any, into readable.
  void Next() {
    if (script.empty()) return;
    readable.insert(readable.end(), script.front().begin(), script.front().end());
    script.pop_front();
  }

  // Hands out up to capacity bytes of readable. With nothing to give, it reports closed once the
  // script is used up and close_at_end is set; otherwise it reports a timeout after a real sleep.
  // An empty read after the script is used up and something has been written also counts as idle.
  StreamStatus Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms,
                    std::size_t* received) override {
    *received = 0;
    if (readable.empty()) {
      if (script.empty() && close_at_end) return StreamStatus::kClosed;
      if (script.empty() && !writes.empty()) idle_reads->fetch_add(1);
      // A quiet peer: the connection's limits run on the real clock, so a read that times
      // out takes real time, as a socket's would; at most 2 ms, so that the limits are
      // reached in few reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(timeout_ms, 2)));
      return StreamStatus::kTimeout;
    }
    const std::size_t n = std::min(capacity, readable.size());
    std::memcpy(buffer, readable.data(), n);
    readable.erase(readable.begin(), readable.begin() + static_cast<long>(n));
    *received = n;
    return StreamStatus::kData;
  }

  // Records each write, lets react take it over, then strips a leading garbage marker. A write too
  // short for a frame header, or not starting with 'I', is taken as an acknowledgement. Otherwise
  // the flags byte at offset 2 decides: a frame with the more bit gets a 0x06 when auto_ack is on,
  // and a last frame releases the next script step.
  bool Write(const std::uint8_t* data, std::size_t length) override {
    const Bytes written(data, data + length);
    writes.push_back(written);
    if (react && react(*this, written)) return true;
    std::size_t at = 0;
    if (written.size() > kGarbage.size() && std::equal(kGarbage.begin(), kGarbage.end(), written.begin())) {
      at = kGarbage.size();
    }
    if (written.size() < at + ii::kHeaderSize || written[at] != 'I') return true;  // an ack
    const bool more = (written[at + 2] & ii::kFlagMore) != 0;
    if (more && auto_ack) {
      readable.push_back(ii::kAck);
    } else if (!more) {
      Next();
    }
    return true;
  }
};

// One decoded instrument frame: its flags, its index and its payload without the header.
struct ReplyFrame {
  std::uint8_t flags;
  std::uint16_t index;
  Bytes payload;
};

class HostConnectionTest : public testsim::InstrumentFixture {
 protected:
  // A 150 ms I/O limit and a 10 ms poll keep the timeout tests short. The timing checks below
  // compare against 140 ms to allow for clock slack.
  HostConnectionTest() : InstrumentFixture(TestTable()) {
    limits_.io_timeout_ms = 150;
    limits_.poll_ms = 10;
  }

  // Runs a connection over the host's script (logging in first unless told not to).
  ConnectionEnd Run(const std::vector<Bytes>& messages, bool log_in = true,
                    const std::function<bool()>& idle_yield = nullptr) {
    // Each call builds a new Instrument and HostConnection but uses the fixture's stats_, which is
    // why the protocol error test reads its counter before each run. A test that calls Run again
    // first resets host_.
    if (log_in) host_.script.push_back(Framed(LoginMessage()));
    for (const Bytes& m : messages) host_.script.push_back(m);
    host_.Start();
    Instrument instrument(config_, faults_, *archive_, stats_, trace_);
    HostConnection connection(host_, instrument, faults_, stats_, trace_, limits_, stop_);
    return connection.Run(idle_yield);
  }

  // Every instrument frame written, in order, skipping acknowledgements and garbage; and
  // the number of lone acknowledgements.
  std::vector<ReplyFrame> Frames(std::size_t* acks = nullptr, std::size_t* garbage = nullptr) {
    // Decodes each write as exactly one frame. A write equal to a lone 0x06 is counted as an
    // acknowledgement, and a leading garbage marker is counted and removed before ExtractFrame.
    // The payload is cut out using the header's length field.
    std::vector<ReplyFrame> frames;
    if (acks) *acks = 0;
    if (garbage) *garbage = 0;
    for (const Bytes& w : host_.writes) {
      if (w == Bytes{ii::kAck}) {
        if (acks) ++*acks;
        continue;
      }
      std::size_t at = 0;
      if (w.size() > kGarbage.size() && std::equal(kGarbage.begin(), kGarbage.end(), w.begin())) {
        at = kGarbage.size();
        if (garbage) ++*garbage;
      }
      Bytes copy(w.begin() + static_cast<long>(at), w.end());
      std::uint32_t count = static_cast<std::uint32_t>(copy.size());
      Bytes out(ii::kMaxFrame);
      ii::FrameHeader header;
      EXPECT_EQ(ii::ExtractFrame(copy.data(), &count, out.data(), &header), ii::ExtractResult::kFrame);
      EXPECT_EQ(count, 0u) << "one frame per write";
      frames.push_back({header.flags, header.index,
                        Bytes(out.begin() + ii::kHeaderSize, out.begin() + ii::kHeaderSize + header.length)});
    }
    return frames;
  }
  // The frames after the login reply.
  std::vector<ReplyFrame> ReplyFrames(std::size_t* acks = nullptr, std::size_t* garbage = nullptr) {
    // Drops the first frame after checking that it is the login reply, F0 00. A test that logs in
    // therefore sees only the replies to its own messages.
    std::vector<ReplyFrame> frames = Frames(acks, garbage);
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].payload, (Bytes{0xF0, 0x00})) << "logged in";
      frames.erase(frames.begin());
    }
    return frames;
  }
  static Bytes Joined(const std::vector<ReplyFrame>& frames) {
    Bytes out;
    for (const ReplyFrame& f : frames) out.insert(out.end(), f.payload.begin(), f.payload.end());
    return out;
  }

  // Read when Run builds the connection, so a test may change it at any point before calling Run.
  ConnectionLimits limits_;
  // Set from another thread to make an idle connection end with kStopped.
  std::atomic<bool> stop_{false};
  // Replaced with FakeHost() between runs in one test, which also gives a fresh idle_reads
  // counter.
  FakeHost host_;
};

// A size n takes n / 8192 + 1 frames, so a multiple of 8192, zero included, ends with an empty
// last frame: 8192 bytes give frames of 8192 and 0 bytes. Flags are 0x0A with the more bit and
// 0x08 on the last frame. Every 997th byte is checked against the k % 251 pattern of the sized
// reply.
TEST_F(HostConnectionTest, EachReplyIsFramedFromIndex0WithTheMoreBitOnAllButTheLast) {
  for (std::uint32_t n : {0u, 1u, 8191u, 8192u, 8193u, 3u * 8192u + 5u}) {
    // A fresh host for each size, since the previous one has used up its script and still holds
    // its writes.
    host_ = FakeHost();
    ASSERT_EQ(Run({Framed(SizedReplyRequest(n))}), ConnectionEnd::kPeerClosed) << n;
    const std::vector<ReplyFrame> frames = ReplyFrames();
    ASSERT_EQ(frames.size(), n / 8192 + 1) << n;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const bool last = i + 1 == frames.size();
      EXPECT_EQ(frames[i].flags, last ? 0x08 : 0x0A) << n << " frame " << i;
      EXPECT_EQ(frames[i].index, i);
      EXPECT_EQ(frames[i].payload.size(), last ? n % 8192 : 8192u);
    }
    const Bytes joined = Joined(frames);
    ASSERT_EQ(joined.size(), n);
    for (std::size_t k = 0; k < joined.size(); k += 997) ASSERT_EQ(joined[k], k % 251) << k;
  }
}

// An echo request comes back byte for byte. The host's framing cuts n bytes into n / 8192 + 1
// frames the same way, so the instrument writes one lone 0x06 for each frame but the last: 8192
// bytes give one, and 20000 give two.
TEST_F(HostConnectionTest, HostMessagesAreAcknowledgedFrameByFrameAndReassembled) {
  for (std::size_t n : {1u, 8191u, 8192u, 8193u, 20000u}) {
    host_ = FakeHost();
    Bytes message(n);
    for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 7);
    message[0] = kEchoRequest;
    ASSERT_EQ(Run({Framed(message)}), ConnectionEnd::kPeerClosed) << n;
    std::size_t acks = 0;
    const std::vector<ReplyFrame> frames = ReplyFrames(&acks);
    EXPECT_EQ(acks, n / 8192) << "one lone 0x06 per host frame with the more bit: " << n;
    EXPECT_EQ(Joined(frames), message) << n;
  }
  EXPECT_EQ(stats_.Get(Counter::kHostFlagWarnings), 0u);
}

// Without auto_ack, the first frame, which has the more bit, is never acknowledged. The connection
// writes nothing more and ends with kTimedOut once the 150 ms I/O limit passes.
TEST_F(HostConnectionTest, TheNextFrameWaitsForTheHostsAcknowledgement) {
  host_.auto_ack = false;
  host_.close_at_end = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({Framed(SizedReplyRequest(20000))}), ConnectionEnd::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  const std::vector<ReplyFrame> frames = ReplyFrames();
  ASSERT_EQ(frames.size(), 1u) << "nothing after a frame with the more bit until 0x06";
  EXPECT_EQ(frames[0].flags, 0x0A);
}

TEST_F(HostConnectionTest, ANewRequestInPlaceOfAnAcknowledgementAbandonsTheReply) {
  // In place of the 0x06, the host queues its next request, an information request 0x02. That
  // 387-byte reply starts again at index 0.
  host_.react = [](FakeHost& host, const Bytes& written) {
    if (written.size() > 3 && written[0] == 'I' && (written[2] & ii::kFlagMore) != 0) {
      host.Next();  // gives up on the long reply and asks for the information
      return true;
    }
    return false;
  };
  EXPECT_EQ(Run({Framed(SizedReplyRequest(20000)), Framed({0x02})}), ConnectionEnd::kPeerClosed);
  const std::vector<ReplyFrame> frames = ReplyFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload.size(), 8192u);
  EXPECT_EQ(frames[1].payload.size(), 387u) << "the information reply, from index 0";
  EXPECT_EQ(frames[1].index, 0);
}

TEST_F(HostConnectionTest, StrayAcknowledgementsBetweenMessagesAreSkipped) {
  // Two lone 0x06 bytes ahead of a framed request are read over, and only the information reply
  // follows.
  Bytes request{ii::kAck, ii::kAck};
  const Bytes info = Framed({0x02});
  request.insert(request.end(), info.begin(), info.end());
  EXPECT_EQ(Run({request}), ConnectionEnd::kPeerClosed);
  const std::vector<ReplyFrame> frames = ReplyFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), 387u);
}

TEST_F(HostConnectionTest, WhatIsNoHostMessageEndsTheConnection) {
  // A header whose bytes 5 and 6 hold 0x01 and 0x20, read low byte first as length 8193, one more
  // than a frame may carry.
  Bytes oversize = Frame(0x04, 0, {});
  oversize[5] = 0x01;  // length 8193
  oversize[6] = 0x20;
  oversize.resize(oversize.size() + 8193, 0);
  // Two host frames whose second index is 2 instead of 1.
  Bytes two_frames_wrong_index = Frame(0x07, 0, Bytes(8192, 0xE1));
  const Bytes second = Frame(0x05, 2, {1});
  two_frames_wrong_index.insert(two_frames_wrong_index.end(), second.begin(), second.end());
  Bytes too_big;  // 3 frames, more than the 10000-byte bound of this test
  Bytes big(20000, 0);
  big[0] = kEchoRequest;
  too_big = Framed(big);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"text", {'h', 'e', 'l', 'l', 'o', '\r', '\n', 0, 0}},
      {"one wrong byte", {'X'}},
      {"I then garbage", {'I', 'x', 0, 0, 0, 0, 0}},
      {"length over 8192", oversize},
      {"instrument bit", Frame(0x0C, 0, {0x02})},
      {"no host bit", Frame(0x00, 0, {0x02})},
      {"first index 1", Frame(0x04, 1, {0x02})},
      {"second index 2", two_frames_wrong_index},
      {"message too big", too_big},
  };
  // Each run must end with kProtocolError, send no reply beyond the login, and count exactly one
  // more protocol error.
  limits_.max_message = 10000;
  for (const Case& c : cases) {
    host_ = FakeHost();
    const std::uint64_t errors = stats_.Get(Counter::kProtocolErrors);
    EXPECT_EQ(Run({c.bytes}), ConnectionEnd::kProtocolError) << c.what;
    EXPECT_EQ(ReplyFrames().size(), 0u) << c.what << ": no reply";
    EXPECT_EQ(stats_.Get(Counter::kProtocolErrors), errors + 1) << c.what;
  }
}

TEST_F(HostConnectionTest, UnfinishedFramesAndMessagesTimeOut) {
  const Bytes info = Framed({0x02});
  const Bytes first_of_two = Frame(0x07, 0, Bytes(8192, 0xE1));
  // Five bytes of a frame, or the first of two frames with the more bit, then silence. The
  // connection ends with kTimedOut after about the I/O limit and in under 2 s.
  for (const Bytes& partial : {Bytes(info.begin(), info.begin() + 5), first_of_two}) {
    host_ = FakeHost();
    host_.close_at_end = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({partial}), ConnectionEnd::kTimedOut);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
  }
  // The same cut frame from a host that then closes ends as kPeerClosed, not as a protocol error.
  host_ = FakeHost();
  EXPECT_EQ(Run({Bytes(info.begin(), info.begin() + 5)}), ConnectionEnd::kPeerClosed)
      << "a host that closes mid-frame";
}

// After the login nothing more arrives, yet the connection neither times out at 150 ms nor ends on
// its own. It calls idle_yield on each idle pass and returns kYielded once that returns true, here
// after 300 ms.
TEST_F(HostConnectionTest, AnIdleConnectionWaitsWithoutLimitButYields) {
  host_.close_at_end = false;
  int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto yield_after = std::chrono::milliseconds(300);  // twice the I/O limit
  EXPECT_EQ(Run({}, true,
                [&] {
                  ++asked;
                  return std::chrono::steady_clock::now() - start >= yield_after;
                }),
            ConnectionEnd::kYielded);
  EXPECT_GT(asked, 1) << "asked on every idle pass";
  EXPECT_EQ(ReplyFrames().size(), 0u);
}

TEST_F(HostConnectionTest, StopEndsAnIdleSession) {
  host_.close_at_end = false;
  bool stoppedWhileIdle = false;
  // The stopper waits until the host has served an idle read, which FakeHost counts only after the
  // login reply was written, then sets stop_. stoppedWhileIdle records whether that wait
  // succeeded.
  std::thread stopper([&] {
    stoppedWhileIdle = testwait::WaitUntil([&] { return host_.idle_reads->load() > 0; });
    stop_.store(true);
  });
  EXPECT_EQ(Run({}), ConnectionEnd::kStopped);
  stopper.join();
  EXPECT_TRUE(stoppedWhileIdle) << "the session never went idle";
}

TEST_F(HostConnectionTest, WrongContinuationBitsAreCountedButServed) {
  // Flags 0x05 on a single frame: the frame is still served, and one host flag warning is counted.
  Bytes wrong = Frame(0x05, 0, {0x02});  // bit 0 on a one-frame message
  EXPECT_EQ(Run({wrong}), ConnectionEnd::kPeerClosed);
  EXPECT_EQ(ReplyFrames().size(), 1u);
  EXPECT_EQ(stats_.Get(Counter::kHostFlagWarnings), 1u);
}

TEST_F(HostConnectionTest, DropAfterFrameClosesRightAfterIt) {
  // A frame fault holds its kind, a frame number and a request code. Frames 0 and 1 of the
  // 30000-byte reply are written, then the connection ends with kDropped instead of sending frames
  // 2 and 3.
  faults_.frame_faults.push_back({FrameFaultKind::kDropAfter, 1, kSizedReplyRequest});
  EXPECT_EQ(Run({Framed(SizedReplyRequest(30000))}), ConnectionEnd::kDropped);
  EXPECT_EQ(ReplyFrames().size(), 2u);
}

TEST_F(HostConnectionTest, StallAfterFrameAbandonsTheReplyAndServesTheNextRequest) {
  faults_.frame_faults.push_back({FrameFaultKind::kStallAfter, 0, kSizedReplyRequest});
  // The host acknowledges the stalled frame and queues an information request. The instrument
  // sends nothing more of the stalled reply and answers 0x02 instead.
  host_.react = [](FakeHost& host, const Bytes& written) {
    if (written.size() > 3 && written[0] == 'I' && (written[2] & ii::kFlagMore) != 0) {
      host.readable.push_back(ii::kAck);  // the host acknowledges, then gives up
      host.Next();
      return true;
    }
    return false;
  };
  EXPECT_EQ(Run({Framed(SizedReplyRequest(30000)), Framed({0x02})}), ConnectionEnd::kPeerClosed);
  const std::vector<ReplyFrame> frames = ReplyFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].flags, 0x0A) << "the stalled frame still announces more";
  EXPECT_EQ(frames[1].payload.size(), 387u);
}

TEST_F(HostConnectionTest, StallWithAPauseGoesOnAfterIt) {
  faults_.frame_faults.push_back({FrameFaultKind::kStallAfter, 0, kSizedReplyRequest});
  // With stall_ms set, the stall is a pause of that length, checked against 115 ms to allow for
  // clock slack, after which the rest of the 10000 bytes follow.
  faults_.stall_ms = 120;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({Framed(SizedReplyRequest(10000))}), ConnectionEnd::kPeerClosed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(115));
  EXPECT_EQ(Joined(ReplyFrames()).size(), 10000u);
}

TEST_F(HostConnectionTest, WrongIndexAndHostBitFaultsMarkOneFrame) {
  // 30000 bytes make 30000 / 8192 + 1 = 4 frames. Frame 1 carries index 2 instead of 1, frame 2
  // gains the host bit (0x0A becomes 0x0E), and frame 3 is the normal last frame. The fifth frame,
  // the information reply, is unaffected because both faults select the sized reply request.
  faults_.frame_faults.push_back({FrameFaultKind::kWrongIndexAt, 1, kSizedReplyRequest});
  faults_.frame_faults.push_back({FrameFaultKind::kHostBitAt, 2, kSizedReplyRequest});
  EXPECT_EQ(Run({Framed(SizedReplyRequest(30000)), Framed({0x02})}), ConnectionEnd::kPeerClosed);
  const std::vector<ReplyFrame> frames = ReplyFrames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].index, 0);
  EXPECT_EQ(frames[1].index, 2) << "index K+1";
  EXPECT_EQ(frames[2].index, 2);
  EXPECT_EQ(frames[2].flags, 0x0E) << "host bit added";
  EXPECT_EQ(frames[3].flags, 0x08);
  EXPECT_EQ(frames[4].flags, 0x08) << "other replies are untouched";
  EXPECT_EQ(frames[4].index, 0);
}

TEST_F(HostConnectionTest, GarbageGoesInTheSameSendAsTheFirstFrame) {
  // The garbage goes in the same Write as the first frame of the 0x02 reply, so Frames counts it
  // once. The 9000-byte reply after it gets two plain frames.
  faults_.garbage_before.push_back(0x02);
  EXPECT_EQ(Run({Framed({0x02}), Framed(SizedReplyRequest(9000))}), ConnectionEnd::kPeerClosed);
  std::size_t garbage = 0;
  const std::vector<ReplyFrame> frames = ReplyFrames(nullptr, &garbage);
  EXPECT_EQ(garbage, 1u) << "only the reply to 0x02";
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.size(), 387u);
}

}  // namespace
}  // namespace ardo_sim
