// The TCP link's frame transport over a real connection between a host and an instrument
// namespace: the link is handed a connected socket (no discovery, no login) and a crafted
// instrument on the other end produces each case byte by byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/tcp_instrument_interface.h"
#include "platform/tick.h"
#include "tests/support/tcp_crafted_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/test_limits.h"

namespace {

using namespace tcppeer;
using ilink::CTCPInstrumentInterface;

constexpr std::uint8_t kInstrument = ii::kFlagFromInstrument;
constexpr std::uint8_t kInstrumentMore = ii::kFlagFromInstrument | ii::kFlagMore;

// Every test starts with the link attached to an already connected socket whose accepted end is
// peer_. Cases that leave a connection out of step use SecondLink, so each case starts in step.
class TcpTransport : public testnet::OrdinaryNetworkFixture {
 protected:
  void SetUp() override {
    OrdinaryNetworkFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Listens on the instrument's side of the pair. Every connection in this suite is accepted
    // through it.
    listener_ = std::make_unique<Listener>(pair(), instrument());
    ASSERT_TRUE(listener_->ok());
    link_ = std::make_unique<CTCPInstrumentInterface>();
    platform::SocketStatus status;
    platform::Socket socket = platform::Socket::OpenTcp(&status);
    ASSERT_TRUE(socket.valid()) << status.message;
    status = socket.Connect(instrument(), ii::kPort);
    ASSERT_TRUE(status.ok()) << status.message;
    peer_ = listener_->Accept();
    ASSERT_TRUE(peer_.valid());
    ASSERT_TRUE(link_->AttachConnectedSocket(std::move(socket)));
    EXPECT_TRUE(link_->connected());
  }
  void TearDown() override {
    // Ended before the fixture takes this thread out of the host namespace they were made in.
    peer_.Close();
    link_.reset();
    listener_.reset();
    OrdinaryNetworkFixture::TearDown();
  }

  // A second link on a connection of its own to the crafted instrument; its peer in *peer.
  std::unique_ptr<CTCPInstrumentInterface> SecondLink(platform::Clock& clock, platform::Socket* peer) {
    // The link takes its deadlines from the clock given here, which lets a test substitute a
    // manual clock.
    auto link = std::make_unique<CTCPInstrumentInterface>(clock);
    platform::SocketStatus status;
    platform::Socket socket = platform::Socket::OpenTcp(&status);
    // Returns null on any failure, and callers assert on that.
    if (!socket.valid() || !socket.Connect(instrument(), ii::kPort).ok()) return nullptr;
    *peer = listener_->Accept();
    if (!peer->valid() || !link->AttachConnectedSocket(std::move(socket))) return nullptr;
    return link;
  }

  // Real-time milliseconds, used to bound how long a call took, independent of the link's own
  // clock.
  static std::uint32_t Now() { return platform::TickCount(); }
  static std::uint32_t Since(std::uint32_t start) { return platform::ElapsedMs(start, platform::TickCount()); }

  std::unique_ptr<Listener> listener_;
  std::unique_ptr<CTCPInstrumentInterface> link_;
  platform::Socket peer_;
};

// ---------------------------------------------------------------- Send

TEST_F(TcpTransport, SendCutsMessagesIntoFramesAndWaitsForEachAcknowledgement) {
  struct Expected {
    std::uint8_t flags;
    std::size_t length;
  };
  // Each case lists the frames the link must send. Anything under 8192 bytes is one frame. A
  // message whose length is a multiple of 8192 ends with an extra empty frame, so 8192 bytes take
  // two frames and 3*8192+5 take four.
  struct Case {
    std::size_t length;
    std::vector<Expected> frames;
  } const cases[] = {
      {0, {{0x04, 0}}},
      {1, {{0x04, 1}}},
      {100, {{0x04, 100}}},
      {8191, {{0x04, 8191}}},
      {8192, {{0x06, 8192}, {0x05, 0}}},
      {8193, {{0x07, 8192}, {0x05, 1}}},
      {3 * 8192 + 5, {{0x07, 8192}, {0x07, 8192}, {0x07, 8192}, {0x05, 5}}},
  };
  for (const Case& c : cases) {
    Bytes message = Pattern(c.length + 1, static_cast<std::uint8_t>(c.length));
    message.pop_back();  // so that even the empty message has a valid pointer
    std::vector<HostFrame> frames;
    std::optional<Bytes> received;
    {
      // The peer thread collects every frame of the message, while Send on this thread waits for
      // each acknowledgement before the next frame.
      PeerThread peer([&] { received = ReadMessage(peer_, &frames); });
      EXPECT_EQ(link_->Send(message.data(), static_cast<std::uint32_t>(message.size())), 0) << c.length;
    }
    ASSERT_TRUE(received.has_value()) << c.length;
    EXPECT_EQ(*received, message) << c.length;
    ASSERT_EQ(frames.size(), c.frames.size()) << c.length;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].flags, c.frames[i].flags) << c.length << " frame " << i;
      // Indexes count from 0 within each message.
      EXPECT_EQ(frames[i].index, i) << c.length;
      EXPECT_EQ(frames[i].payload.size(), c.frames[i].length) << c.length << " frame " << i;
    }
  }
}

TEST_F(TcpTransport, SendRefusesMoreThan65535FramesBeforeQueuingAnything) {
  // 65535 x 8192 bytes need 65536 frames. The data is never read, so one byte stands in.
  const std::uint8_t byte = 0;
  // 65535*8192 = 536862720 bytes fits in 32 bits, but it needs 65535 full frames plus an empty
  // last one, 65536 in all. The refusal comes before anything is queued, so the single byte behind
  // the pointer is never read.
  EXPECT_EQ(link_->Send(&byte, 65535u * 8192u), ilink::kOutMessageSize);
  EXPECT_TRUE(Quiet(peer_, milliseconds(200))) << "nothing went out";
  // These calls with null pointers fail with the send or read error and, as the second Quiet
  // shows, put nothing on the wire.
  EXPECT_EQ(link_->Send(nullptr, 1), ilink::kCannotSendMessage);
  EXPECT_EQ(link_->Transact(&byte, 1, nullptr, nullptr, 0), ilink::kCannotSendMessage);
  // Receive with no length pointer fails. Further down, a null buffer with a length pointer and
  // capacity 0 is accepted.
  EXPECT_EQ(link_->Receive(nullptr, nullptr, 0), ilink::kCannotReadResponse);
  EXPECT_TRUE(Quiet(peer_, milliseconds(100)));
}

TEST_F(TcpTransport, SendFailsWhenTheAcknowledgementIsMissingOrNotALoneByte) {
  struct Case {
    const char* what;
    Bytes answer;  // sent in one call after the first frame
  } const cases[] = {
      {"no acknowledgement", {}},
      {"two acknowledgement bytes in one receive call", {0x06, 0x06}},
  };
  // Each on a connection of its own: a send that failed leaves its connection out of step.
  for (const Case& c : cases) {
    platform::Socket peer;
    // Uses the real clock, since this case measures the wait in real time.
    std::unique_ptr<CTCPInstrumentInterface> link = SecondLink(platform::SystemClock(), &peer);
    ASSERT_NE(link, nullptr) << c.what;
    // 8193 bytes are two frames, so Send must wait for an acknowledgement after the first frame.
    const Bytes message = Pattern(8193);
    PeerThread script([&] {
      EXPECT_TRUE(ReadFrame(peer).has_value()) << c.what;
      if (!c.answer.empty()) SendBytes(peer, c.answer);
      // 1200 ms of quiet outlasts the link's whole wait, so a second frame sent late would still
      // be seen.
      EXPECT_TRUE(Quiet(peer, milliseconds(1200))) << c.what << ": no second frame";
    });
    const std::uint32_t start = Now();
    EXPECT_EQ(link->Send(message.data(), 8193), ilink::kCannotSendMessage) << c.what;
    // The call took at least the full second of waiting, and less than kExchange.
    EXPECT_GE(Since(start), 1000u) << c.what;
    EXPECT_LT(Since(start), Ms(testing_limits::kExchange)) << c.what;
  }
}

// ---------------------------------------------------------------- Receive

TEST_F(TcpTransport, ReceiveReassemblesRepliesAndAcknowledgesEveryFrameButTheLast) {
  // The same boundary sizes as for Send. 3*8192+77 still fits in the 32768-byte buffer.
  for (const std::size_t length : {0u, 1u, 8191u, 8192u, 8193u, 3u * 8192u + 77u}) {
    const Bytes reply = Pattern(length, 9);
    PeerThread peer([&] {
      // SendMessage fails if any frame but the last goes unacknowledged. Quiet then checks that
      // the last frame gets no acknowledgement.
      EXPECT_TRUE(SendMessage(peer_, reply)) << length << ": an acknowledgement is missing";
      EXPECT_TRUE(Quiet(peer_, milliseconds(100))) << length << ": nothing after the last frame";
    });
    // The 0xEE filler makes any byte written past the reply visible.
    Bytes buffer(32768, 0xEE);
    std::uint32_t got = 0;
    EXPECT_EQ(link_->Receive(buffer.data(), &got, static_cast<std::uint32_t>(buffer.size())), 0) << length;
    peer.Join();
    ASSERT_EQ(got, length);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buffer.begin())) << length;
  }
}

TEST_F(TcpTransport, ReplyLargerThanTheCapacityReportsItsFullLength) {
  // 16484 bytes: two full frames and a 100-byte third frame that no longer fits in 16384.
  const Bytes reply = Pattern(2 * 8192 + 100, 3);
  PeerThread peer([&] { EXPECT_TRUE(SendMessage(peer_, reply)); });
  Bytes buffer(16384, 0xEE);  // exactly the capacity: nothing may land past it
  std::uint32_t got = 0;
  EXPECT_EQ(link_->Receive(buffer.data(), &got, 16384), 0);
  peer.Join();
  // got still reports all 16484 bytes.
  EXPECT_EQ(got, reply.size());
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), reply.begin())) << "first two frames";

  const Bytes small = Pattern(200, 4);
  PeerThread peer2([&] { EXPECT_TRUE(SendMessage(peer_, small)); });
  // A 200-byte reply is a single frame, which cannot fit in 100 bytes.
  Bytes tiny(100, 0xEE);
  EXPECT_EQ(link_->Receive(tiny.data(), &got, 100), 0);
  peer2.Join();
  EXPECT_EQ(got, 200u);
  EXPECT_EQ(tiny, Bytes(100, 0xEE)) << "a frame that does not fit is not copied at all";

  PeerThread peer3([&] { EXPECT_TRUE(SendMessage(peer_, Pattern(50))); });
  // With no buffer and capacity 0, the call only measures the reply.
  EXPECT_EQ(link_->Receive(nullptr, &got, 0), 0);
  EXPECT_EQ(got, 50u) << "the length without a buffer";
}

TEST_F(TcpTransport, ReceiveSkipsAFrameFromAHostButStillCountsAndAcknowledgesIt) {
  // a and b fill frames 0 and 1. c is the short last frame at index 2.
  const Bytes a = Pattern(8192, 1), b = Pattern(8192, 2), c = Pattern(10, 3);
  PeerThread peer([&] {
    SendBytes(peer_, Frame(kInstrumentMore, 0, a));
    EXPECT_TRUE(ReadAck(peer_));
    SendBytes(peer_, Frame(0x0E, 1, b));  // bit 2 set: not accepted
    EXPECT_TRUE(ReadAck(peer_)) << "the skipped frame is acknowledged too";
    SendBytes(peer_, Frame(kInstrument, 2, c));
  });
  Bytes buffer(3 * 8192, 0xEE);
  std::uint32_t got = 0;
  EXPECT_EQ(link_->Receive(buffer.data(), &got, 3 * 8192), 0);
  peer.Join();
  // 8192 + 10 = 8202, because the skipped frame adds no bytes. c is still placed at offset
  // index*8192 = 16384, which leaves b's range as filler.
  EXPECT_EQ(got, a.size() + c.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), buffer.begin()));
  EXPECT_EQ(Bytes(buffer.begin() + 8192, buffer.begin() + 2 * 8192), Bytes(8192, 0xEE));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), buffer.begin() + 2 * 8192)) << "at its index";
}

TEST_F(TcpTransport, ReceiveTimesOutWithoutBurningTheProcessor) {
  // Processor time and wall time are both measured. The wait must last about the one-second
  // deadline while using almost no processor.
  const std::clock_t cpu = std::clock();
  const std::uint32_t start = Now();
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  EXPECT_EQ(link_->Receive(buffer, &got, sizeof(buffer)), ilink::kCannotReadResponse);
  const std::uint32_t elapsed = Since(start);
  const double seconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  EXPECT_GE(elapsed, 1000u);
  // 1500 ms leaves room for scheduling above the 1000 ms deadline.
  EXPECT_LT(elapsed, 1500u);
  EXPECT_LT(seconds, 0.1) << "the wait sleeps, it does not poll";
}

TEST_F(TcpTransport, TheDeadlinesAreTheLinksClocksNotRealTime) {
  // On a manual clock a wait that runs out moves the clock by its whole length at once: a
  // reply that does not come and an acknowledgement that does not come fail at once.
  testclock::ManualClock clock;
  platform::Socket peer;
  std::unique_ptr<CTCPInstrumentInterface> link = SecondLink(clock, &peer);
  ASSERT_NE(link, nullptr);
  const std::uint32_t start = Now();
  const Bytes message = Pattern(8193);
  {
    PeerThread script([&] { EXPECT_TRUE(ReadFrame(peer).has_value()); });
    // The peer only reads the first frame. Send fails as soon as its wait moves the manual clock
    // past the deadline.
    EXPECT_EQ(link->Send(message.data(), 8193), ilink::kCannotSendMessage);
  }
  const std::uint32_t linkStart = clock.Now();
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  EXPECT_EQ(link->Receive(buffer, &got, sizeof(buffer)), ilink::kCannotReadResponse);
  // The Receive alone moved the link's clock past its 1000 ms deadline.
  EXPECT_GT(clock.Now() - linkStart, 1000u) << "more than a second of the link's clock";
  EXPECT_LT(Since(start), 500u) << "and hardly any real time";
  // At least one wait each, for the acknowledgement and for the reply.
  EXPECT_GE(clock.waits(), 2);
}

TEST_F(TcpTransport, ALoneAcknowledgementByteIsNeverStreamData) {
  // The last byte of this frame is 0x06; sent on its own it is taken as an acknowledgement,
  // so the frame stays one byte short.
  const Bytes frame = Frame(kInstrument, 0, {'a', 'b', 0x06});
  PeerThread peer([&] {
    // Everything but the final 0x06 is sent first. That byte follows alone 100 ms later, so it
    // arrives in a receive call of its own.
    SendBytes(peer_, Bytes(frame.begin(), frame.end() - 1));
    platform::SleepMs(100);
    SendBytes(peer_, {0x06});
  });
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  // The frame never completes, so Receive runs into its deadline.
  EXPECT_EQ(link_->Receive(buffer, &got, sizeof(buffer)), ilink::kCannotReadResponse);
}

TEST_F(TcpTransport, BytesInFrontOfAFrameDiscardTheBuffer) {
  PeerThread peer([&] {
    Bytes bytes = {0x06};
    const Bytes frame = Frame(kInstrument, 0, {'x'});
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    SendBytes(peer_, bytes);  // one call: the acknowledgement byte is not alone
  });
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  // The stray leading byte makes the link drop everything it holds, the frame included, so no
  // reply arrives before the deadline.
  EXPECT_EQ(link_->Receive(buffer, &got, sizeof(buffer)), ilink::kCannotReadResponse);
}

TEST_F(TcpTransport, FramesAfterTheLastOneAreDiscardedWhenTheNextRequestIsQueued) {
  PeerThread peer([&] {
    // This is the request of the first Transact.
    EXPECT_TRUE(ReadMessage(peer_).has_value());
    Bytes both = Frame(kInstrument, 0, {'f', 'i', 'r', 's', 't'});
    const Bytes stale = Frame(kInstrument, 0, {'s', 't', 'a', 'l', 'e'});
    both.insert(both.end(), stale.begin(), stale.end());
    SendBytes(peer_, both);  // one call, so both are held when Receive returns
    EXPECT_TRUE(ReadMessage(peer_).has_value());
    SendBytes(peer_, Frame(kInstrument, 0, {'s', 'e', 'c', 'o', 'n', 'd'}));
  });
  const std::uint8_t request[] = {0x18};
  std::uint8_t reply[16] = {};
  std::uint32_t got = 0;
  // Receive returns "first" while "stale" is still held. Queuing the second request drops "stale",
  // so the second reply is the frame sent after that request.
  ASSERT_EQ(link_->Transact(request, 1, reply, &got, sizeof(reply)), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), got), "first");
  ASSERT_EQ(link_->Transact(request, 1, reply, &got, sizeof(reply)), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), got), "second");
}

TEST_F(TcpTransport, ALengthOver8192IsCorruptionAndTheStreamRecovers) {
  PeerThread peer([&] {
    // Bytes 5 and 6 hold the payload length, low byte first: 0x28, 0x23 give 0x2328, which is 9000
    // and more than one frame may carry.
    Bytes bad = {0x49, 0x49, kInstrument, 0, 0, 0x28, 0x23};  // 9000 announced
    // All 9000 announced bytes really follow. After 200 ms a valid frame must still be parsed from
    // the same stream.
    bad.resize(7 + 9000, 0x00);
    SendBytes(peer_, bad);
    platform::SleepMs(200);
    SendBytes(peer_, Frame(kInstrument, 0, {'o', 'k'}));
  });
  std::uint8_t reply[16] = {};
  std::uint32_t got = 0;
  EXPECT_EQ(link_->Receive(reply, &got, sizeof(reply)), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), got), "ok");
}

// ---------------------------------------------------------------- connection

TEST_F(TcpTransport, TheInstrumentClosingTheConnectionClosesTheLink) {
  // Shutdown before Close, so the link's side reads end of stream.
  peer_.Shutdown();
  peer_.Close();
  const std::uint32_t start = Now();
  // Polls every 10 ms, up to kExchange, for the link to notice.
  while (link_->connected() && Since(start) < Ms(testing_limits::kExchange)) {
    platform::SleepMs(10);
  }
  EXPECT_FALSE(link_->connected());
  const std::uint8_t request[] = {0x18};
  // Once the link has closed, Send fails with the send error.
  EXPECT_EQ(link_->Send(request, 1), ilink::kCannotSendMessage);
}

TEST_F(TcpTransport, DisconnectClosesTheConnectionAtOnce) {
  link_->Disconnect();
  EXPECT_FALSE(link_->connected());
  std::uint8_t byte = 0;
  // Failing to read one byte within kExchange is the end of stream that Disconnect caused.
  EXPECT_FALSE(ReadExactly(peer_, &byte, 1, testing_limits::kExchange)) << "end of stream";
}

TEST_F(TcpTransport, DestructionEndsASendThatBlocks) {
  // The peer never reads: once the socket buffers are full, the communication thread
  // blocks in its send and Send gives up after its wait.
  const Bytes frame = Pattern(8191);
  std::int32_t result = 0;
  const std::uint32_t fillStart = Now();
  // Each Send is one 8191-byte frame. The loop stops at the first failure, after 100000 sends, or
  // after 60 s, whichever comes first.
  for (int i = 0; i < 100000 && result == 0; ++i) {
    result = link_->Send(frame.data(), static_cast<std::uint32_t>(frame.size()));
    if (Since(fillStart) > 60000) break;
  }
  // The loop must have ended on the failure, not on either cap.
  ASSERT_EQ(result, ilink::kCannotSendMessage);
  const std::uint32_t start = Now();
  // Destroying the link must end the blocked send within a second.
  link_.reset();
  EXPECT_LT(Since(start), 1000u);
}

TEST_F(TcpTransport, TheProcessWideLinkIsMadeOnceAndDestroyedByItsOwner) {
  // The first call creates the link and later calls return the same pointer. Destroy deletes it, a
  // second Destroy does nothing, and the next Get makes a new link.
  CTCPInstrumentInterface* first = ilink::GetInstrumentInterface();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ilink::GetInstrumentInterface(), first);
  EXPECT_FALSE(first->connected());
  ilink::DestroyInstrumentInterface();
  ilink::DestroyInstrumentInterface();  // nothing left: nothing happens
  CTCPInstrumentInterface* second = ilink::GetInstrumentInterface();
  // The new link is destroyed as well, so no link outlives the test.
  EXPECT_NE(second, nullptr);
  ilink::DestroyInstrumentInterface();
}

// ---------------------------------------------------------------- DownloadToFile

class Collector {
 public:
  // Every call counts and keeps its bytes, the failing call included. failAt -1 never equals a
  // count, which starts at 1, so by default no write fails.
  ilink::DownloadSink Sink() {
    return [this](const std::uint8_t* data, std::size_t length) {
      ++calls;
      bytes.insert(bytes.end(), data, data + length);
      return calls != failAt;
    };
  }
  Bytes bytes;
  int calls = 0;
  int failAt = -1;
};

// Reads the download request and checks it is the 1-byte frame 0x19.
void ExpectDownloadRequest(platform::Socket& peer) {
  // The ASSERT ends only this helper, so the checks after it run only when a frame was read.
  std::optional<HostFrame> request = ReadFrame(peer);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->flags, 0x04);
  EXPECT_EQ(request->index, 0);
  EXPECT_EQ(request->payload, Bytes{0x19});
}

TEST_F(TcpTransport, DownloadWritesEveryPayloadByteOfACompleteArchive) {
  // 2*8192 ends exactly on a frame boundary, and 3*8192+17 ends in a short frame.
  for (const std::size_t size : {0u, 5u, 2u * 8192u, 3u * 8192u + 17u}) {
    const Bytes archive = Pattern(size, 5);
    PeerThread peer([&] {
      ExpectDownloadRequest(peer_);
      EXPECT_TRUE(SendMessage(peer_, archive)) << size;
    });
    Collector out;
    EXPECT_EQ(link_->DownloadToFile(out.Sink()), 0) << size;
    peer.Join();
    EXPECT_EQ(out.bytes, archive) << size;
  }
}

TEST_F(TcpTransport, DownloadToAFileWritesTheArchiveAndReportsAFailedFlush) {
  testnet::TempDir dir;
  const std::filesystem::path path = dir.path() / "archive.zip";
  const Bytes archive = Pattern(20000, 6);
  {
    PeerThread peer([&] {
      ExpectDownloadRequest(peer_);
      EXPECT_TRUE(SendMessage(peer_, archive));
    });
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(link_->DownloadToFile(file), 0);
    std::fclose(file);
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // The read buffer is larger than the archive, so a longer file would show in the size.
  Bytes saved(30000);
  saved.resize(std::fread(saved.data(), 1, saved.size(), in));
  std::fclose(in);
  EXPECT_EQ(saved, archive);

  // /dev/full takes buffered writes and fails them when they are flushed.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  {
    PeerThread peer([&] {
      ExpectDownloadRequest(peer_);
      SendMessage(peer_, Pattern(100));
    });
    // The FILE overload reports the failed flush as kDownloadWriteFailed.
    EXPECT_EQ(link_->DownloadToFile(full), ilink::kDownloadWriteFailed);
  }
  std::fclose(full);
  // The cast picks the FILE overload rather than the sink overload, and a null file gives the send
  // error.
  EXPECT_EQ(link_->DownloadToFile(static_cast<std::FILE*>(nullptr)), ilink::kCannotSendMessage);
}

TEST_F(TcpTransport, DownloadTellsATruncatedArchiveFromACompleteOne) {
  // Each case sends a valid first frame and a second frame that must be rejected: a wrong index, a
  // host's flags 0x0E, or 0x02 without the instrument's flag.
  struct Case {
    const char* what;
    std::uint8_t secondFlags;
    std::uint16_t secondIndex;
    std::int32_t result;
  } const cases[] = {
      {"wrong index", kInstrumentMore, 2, ilink::kDownloadFrameRejected},
      {"a host's frame", 0x0E, 1, ilink::kDownloadFrameRejected},
      {"not marked as the instrument's", 0x02, 1, ilink::kDownloadFrameRejected},
  };
  // Each on a connection of its own: a download cut short leaves its connection out of step.
  for (const Case& c : cases) {
    platform::Socket peer;
    std::unique_ptr<CTCPInstrumentInterface> link = SecondLink(platform::SystemClock(), &peer);
    ASSERT_NE(link, nullptr) << c.what;
    PeerThread script([&] {
      ExpectDownloadRequest(peer);
      SendBytes(peer, Frame(kInstrumentMore, 0, Pattern(8192)));
      EXPECT_TRUE(ReadAck(peer)) << c.what;
      SendBytes(peer, Frame(c.secondFlags, c.secondIndex, Pattern(8192)));
    });
    Collector out;
    const std::uint32_t start = Now();
    EXPECT_EQ(link->DownloadToFile(out.Sink()), c.result) << c.what;
    // The rejection comes at the bad frame, well inside the 1000 ms deadline.
    EXPECT_LT(Since(start), 1000u) << c.what << ": ends at the frame, not by a timeout";
    // Only the first frame's 8192 bytes reach the output.
    EXPECT_EQ(out.bytes.size(), 8192u) << c.what;
  }
}

TEST_F(TcpTransport, DownloadAcknowledgesAheadOfASlowOutputOnlyAsFarAsItsFrameSlots) {
  // The output takes the first payload only once the instrument has seen what the link
  // acknowledged meanwhile: every frame that found a free slot, and then nothing more.
  constexpr std::uint32_t kSlots = CTCPInstrumentInterface::kFrameSlots;
  // kSlots+3 frames: kSlots+2 full frames and a 100-byte last frame, more than the slots can hold
  // at once.
  constexpr std::uint32_t kFrames = kSlots + 3;
  std::atomic<std::uint32_t> acknowledged{0};
  std::atomic<bool> checked{false};
  Bytes archive;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const Bytes block = Pattern(i + 1 < kFrames ? 8192 : 100, static_cast<std::uint8_t>(i));
    archive.insert(archive.end(), block.begin(), block.end());
  }
  PeerThread peer([&] {
    ExpectDownloadRequest(peer_);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const bool last = i + 1 == kFrames;
      const Bytes block(archive.begin() + i * 8192, last ? archive.end() : archive.begin() + (i + 1) * 8192);
      SendBytes(peer_, Frame(last ? kInstrument : kInstrumentMore, static_cast<std::uint16_t>(i), block));
      if (last) break;
      // Frame kSlots is the first with no free slot. While the output holds the first payload,
      // frames 0 to kSlots-1 are acknowledged and this one must not be. With four slots, for
      // example, frames 0 to 3 are acknowledged and frame 4 waits.
      if (i == kSlots) {
        EXPECT_TRUE(Quiet(peer_, milliseconds(300))) << "no acknowledgement while every slot is full";
        checked = true;
      }
      // A missing acknowledgement still sets checked, so the sink stops waiting.
      if (!ReadAck(peer_)) {
        ADD_FAILURE() << "acknowledgement " << i;
        checked = true;
        return;
      }
      ++acknowledged;
    }
  });
  Collector out;
  const ilink::DownloadSink sink = [&](const std::uint8_t* data, std::size_t length) {
    // Only the first call blocks, until the instrument has finished its check or kExchange passes.
    // The count must then equal kSlots.
    if (out.calls++ == 0) {
      const std::uint32_t start = Now();
      while (!checked && Since(start) < Ms(testing_limits::kExchange)) platform::SleepMs(5);
      EXPECT_EQ(acknowledged.load(), kSlots) << "acknowledged while the first payload was being written";
    }
    out.bytes.insert(out.bytes.end(), data, data + length);
    return true;
  };
  EXPECT_EQ(link_->DownloadToFile(sink), 0);
  peer.Join();
  EXPECT_EQ(out.bytes, archive);
}

TEST_F(TcpTransport, DownloadStalledPartWayTimesOut) {
  PeerThread peer([&] {
    ExpectDownloadRequest(peer_);
    SendBytes(peer_, Frame(kInstrumentMore, 0, Pattern(8192)));
    // After the first frame is acknowledged, the instrument sends nothing more.
    EXPECT_TRUE(ReadAck(peer_));
  });
  Collector out;
  const std::clock_t cpu = std::clock();
  const std::uint32_t start = Now();
  // A download stalled part way gives the read error after the deadline, and the wait sleeps
  // instead of spinning.
  EXPECT_EQ(link_->DownloadToFile(out.Sink()), ilink::kCannotReadResponse);
  EXPECT_GE(Since(start), 1000u);
  EXPECT_LT(static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC, 0.1);
}

TEST_F(TcpTransport, DownloadStopsAtAFailedWriteAndAtACancel) {
  {
    PeerThread peer([&] {
      ExpectDownloadRequest(peer_);
      SendMessage(peer_, Pattern(3 * 8192));
    });
    Collector out;
    // The second write fails, so the output sees exactly two calls.
    out.failAt = 2;
    EXPECT_EQ(link_->DownloadToFile(out.Sink()), ilink::kDownloadWriteFailed);
    EXPECT_EQ(out.calls, 2) << "no write after the failed one";
    link_->Disconnect();  // the instrument is still in the middle of the archive
  }

  // The same link object is attached to a new connection after Disconnect.
  platform::SocketStatus status;
  platform::Socket socket = platform::Socket::OpenTcp(&status);
  ASSERT_TRUE(socket.Connect(instrument(), ii::kPort).ok());
  peer_ = listener_->Accept();
  ASSERT_TRUE(link_->AttachConnectedSocket(std::move(socket)));
  std::atomic<bool> cancel{false};
  // Two frames of more: the archive is not whole when the cancel comes (a cancel after the
  // last frame no longer stops it: tcp_out_of_step_test).
  PeerThread peer([&] {
    ExpectDownloadRequest(peer_);
    SendBytes(peer_, Frame(kInstrumentMore, 0, Pattern(8192)));
    if (ReadAck(peer_)) SendBytes(peer_, Frame(kInstrumentMore, 1, Pattern(8192)));
  });
  int calls = 0;
  const ilink::DownloadSink sink = [&](const std::uint8_t*, std::size_t) {
    // The cancel is set inside the first write, while the second frame has not yet arrived.
    if (++calls == 1) cancel = true;
    return true;
  };
  // The download ends cancelled, with no second write.
  EXPECT_EQ(link_->DownloadToFile(sink, &cancel), ilink::kDownloadCancelled);
  EXPECT_EQ(calls, 1);
  link_->Disconnect();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(TcpTransport, TheLargestArchiveArrivesIntact) {
  // 65535 frames, the last one 8191 bytes: 536862719 bytes, just under 512 MiB. Frame i
  // carries block i mod 251 (a prime, so a lost, repeated or misplaced frame shows), and
  // each frame is checked as it arrives, so the test holds no copy of the archive.
  constexpr std::uint32_t kFrames = ii::kMaxFrames;
  // 65535*8192 - 1 = 536862719 bytes. The total is held in 64 bits.
  constexpr std::uint64_t kSize = std::uint64_t{kFrames} * 8192 - 1;
  constexpr std::uint32_t kBlocks = 251;
  std::vector<Bytes> blocks;
  // 251 distinct 8192-byte blocks, one for each residue of the frame index.
  for (std::uint32_t b = 0; b < kBlocks; ++b) blocks.push_back(Pattern(8192, static_cast<std::uint8_t>(b)));
  PeerThread peer([&] {
    ExpectDownloadRequest(peer_);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const bool last = i + 1 == kFrames;
      Bytes frame = Frame(last ? kInstrument : kInstrumentMore, static_cast<std::uint16_t>(i),
                          blocks[i % kBlocks]);
      if (last) {  // one byte short of a full frame
        frame.pop_back();
        // Bytes 5 and 6 are the length, low byte first: 0xFF, 0x1F give 0x1FFF, which is 8191 and
        // matches the dropped byte.
        frame[5] = 0xFF;
        frame[6] = 0x1F;
      }
      if (!SendBytes(peer_, frame)) {
        ADD_FAILURE() << "frame " << i;
        return;
      }
      if (!last && !ReadAck(peer_)) {
        ADD_FAILURE() << "acknowledgement " << i;
        return;
      }
    }
  });
  std::uint64_t received = 0;
  std::uint32_t frames = 0;
  std::uint32_t wrong = 0;
  const ilink::DownloadSink sink = [&](const std::uint8_t* data, std::size_t length) {
    const Bytes& block = blocks[frames % kBlocks];
    // The last frame's 8191 bytes are compared against the first 8191 bytes of its block.
    wrong += length > block.size() || std::memcmp(data, block.data(), length) != 0;
    ++frames;
    received += length;
    return true;
  };
  const std::uint32_t start = Now();
  EXPECT_EQ(link_->DownloadToFile(sink), 0);
  peer.Join();
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(frames, kFrames);
  EXPECT_EQ(wrong, 0u);
  // Prints the size and the time for reference, and checks nothing.
  std::printf("largest archive: %llu bytes in %u ms\n", static_cast<unsigned long long>(received),
              Since(start));
}
#endif

}  // namespace
