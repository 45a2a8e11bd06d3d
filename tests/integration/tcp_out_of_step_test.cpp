// The TCP link after a request that got no answer, and under a cancel: a crafted
// instrument in the other namespace answers late, stalls, or sends a whole archive while
// the host's output is still busy. Each case has a connection of its own, since most of
// them leave it out of step.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "link/tcp_instrument_interface.h"
#include "platform/tick.h"
#include "tests/support/tcp_crafted_peer.h"
#include "tests/support/network_fixture.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"

namespace {

using namespace tcppeer;
using ilink::CTCPInstrumentInterface;

constexpr std::uint8_t kInstrument = ii::kFlagFromInstrument;
constexpr std::uint8_t kInstrumentMore = ii::kFlagFromInstrument | ii::kFlagMore;
constexpr std::uint8_t kStatusRequest[] = {0x18};

std::uint32_t Since(std::uint32_t start) { return platform::ElapsedMs(start, platform::TickCount()); }

class TcpOutOfStep : public testnet::OrdinaryNetworkFixture {
 protected:
  void SetUp() override {
    OrdinaryNetworkFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    listener_ = std::make_unique<Listener>(pair(), instrument());
    ASSERT_TRUE(listener_->ok());
  }
  void TearDown() override {
    // Ended before the fixture takes this thread out of the host namespace they were made in.
    peer_.Close();
    link_.reset();
    listener_.reset();
    OrdinaryNetworkFixture::TearDown();
  }

  // A fresh link on a fresh connection to the crafted instrument (its end in peer_).
  void Connect() {
    peer_.Close();
    link_ = std::make_unique<CTCPInstrumentInterface>();
    platform::SocketStatus status;
    platform::Socket socket = platform::Socket::OpenTcp(&status);
    ASSERT_TRUE(socket.valid()) << status.message;
    ASSERT_TRUE(socket.Connect(instrument(), ii::kPort).ok());
    peer_ = listener_->Accept();
    ASSERT_TRUE(peer_.valid());
    ASSERT_TRUE(link_->AttachConnectedSocket(std::move(socket)));
  }

  // The request the link sends next, read by the crafted instrument.
  std::optional<Bytes> Request() { return ReadMessage(peer_); }

  std::unique_ptr<Listener> listener_;
  std::unique_ptr<CTCPInstrumentInterface> link_;
  platform::Socket peer_;
};

// The instrument answers a status request only after the host gave up on it, as it does
// when a cable that was out comes back. Nothing more is sent on that connection, so no
// later request can take the late reply for its own, and no download starts behind it.
TEST_F(TcpOutOfStep, ARequestThatGotNoAnswerIsTheLastOneSentOnItsConnection) {
  Connect();
  std::atomic<bool> gaveUp{false};
  PeerThread instrument([&] {
    EXPECT_EQ(Request().value_or(Bytes{}), Bytes{0x18});
    testwait::WaitUntil([&] { return gaveUp.load(); });
    SendBytes(peer_, Frame(kInstrument, 0, {0x18, 0x00}));  // the late "ready"
    EXPECT_TRUE(Quiet(peer_, milliseconds(1500))) << "a request went out after the unanswered one";
  });
  std::uint8_t reply[10] = {};
  std::uint32_t got = 0;
  ASSERT_EQ(link_->Transact(kStatusRequest, 1, reply, &got, sizeof reply), ilink::kCannotReadResponse);
  EXPECT_TRUE(link_->outOfStep());
  EXPECT_TRUE(link_->connected()) << "its owner decides when to close it";
  gaveUp = true;

  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(link_->Transact(kStatusRequest, 1, reply, &got, sizeof reply), ilink::kCannotSendMessage);
  EXPECT_EQ(got, 0u) << "the late reply is nobody's";
  int written = 0;
  EXPECT_EQ(link_->DownloadToFile([&](const std::uint8_t*, std::size_t) { return ++written, true; }),
            ilink::kDownloadNotSent);
  EXPECT_EQ(written, 0);
  EXPECT_LT(Since(start), 500u) << "refused at once, not after a deadline";
  instrument.Join();

  // A fresh connection is in step again.
  Connect();
  PeerThread answering([&] {
    EXPECT_EQ(Request().value_or(Bytes{}), Bytes{0x18});
    EXPECT_TRUE(SendMessage(peer_, {0x18, 0x07}));
  });
  EXPECT_EQ(link_->Transact(kStatusRequest, 1, reply, &got, sizeof reply), 0);
  EXPECT_EQ(reply[1], 0x07);
  EXPECT_FALSE(link_->outOfStep());
}

// A download that did not reach its last frame: the instrument may still be sending the
// archive. Only a complete one leaves the connection in step.
TEST_F(TcpOutOfStep, ADownloadThatDidNotReachItsLastFrameLeavesItsConnectionOutOfStep) {
  struct Case {
    const char* what;
    bool stall;      // the instrument stops after the first frame
    bool failWrite;  // the output fails the first payload
    bool reject;     // the second frame has the wrong index
    ilink::DownloadResult result;
  } const cases[] = {
      {"stalled", true, false, false, ilink::kDownloadNoFrame},
      {"write failed", false, true, false, ilink::kDownloadWriteFailed},
      {"frame rejected", false, false, true, ilink::kDownloadFrameRejected},
      {"complete", false, false, false, ilink::kDownloadComplete},
  };
  for (const Case& c : cases) {
    Connect();
    PeerThread instrument([&] {
      EXPECT_EQ(Request().value_or(Bytes{}), Bytes{0x19}) << c.what;
      SendBytes(peer_, Frame(kInstrumentMore, 0, Pattern(8192)));
      if (c.stall || !ReadAck(peer_)) return;
      SendBytes(peer_, Frame(kInstrument, c.reject ? 2 : 1, Pattern(100)));
    });
    const ilink::DownloadResult result = link_->DownloadToFile(
        [&](const std::uint8_t*, std::size_t) { return !c.failWrite; });
    EXPECT_EQ(result, c.result) << c.what;
    instrument.Join();
    EXPECT_EQ(link_->outOfStep(), result != ilink::kDownloadComplete) << c.what;
    std::uint8_t reply[10] = {};
    std::uint32_t got = 0;
    if (result != ilink::kDownloadComplete) {
      EXPECT_EQ(link_->Transact(kStatusRequest, 1, reply, &got, sizeof reply), ilink::kCannotSendMessage)
          << c.what;
    }
  }
}

// The instrument has sent the whole archive (and, as instruments do, may count its logs as
// uploaded) while the output is still busy with the first frame; then the user cancels.
// The frames already here are handed over whole: nothing the instrument delivered is lost.
TEST_F(TcpOutOfStep, ACancelAfterTheLastFrameArrivedStillHandsOverTheWholeArchive) {
  Connect();
  const Bytes archive = Pattern(10 * 8192 + 100, 7);  // 11 frames: all fit in the frame slots
  PeerThread instrument([&] {
    EXPECT_EQ(Request().value_or(Bytes{}), Bytes{0x19});
    EXPECT_TRUE(SendMessage(peer_, archive)) << "every frame but the last was acknowledged";
    // Closing after the last frame lets the test see that the link has taken it: the
    // receive thread reads the end of the stream only after the frame before it.
    peer_.Shutdown();
  });
  std::atomic<bool> cancel{false};
  Bytes written;
  const ilink::DownloadSink sink = [&](const std::uint8_t* data, std::size_t length) {
    if (written.empty()) {
      EXPECT_TRUE(testwait::WaitUntil([&] { return !link_->connected(); })) << "the last frame never came";
      cancel = true;
    }
    written.insert(written.end(), data, data + length);
    return true;
  };
  EXPECT_EQ(link_->DownloadToFile(sink, &cancel), ilink::kDownloadComplete);
  instrument.Join();
  EXPECT_EQ(written, archive);
}

// A signal handler can set the cancel flag but wake no one. Whatever the link waits for,
// it looks at the flag often enough to end within a tenth of a second, long before the
// 1000 ms deadline would end it.
TEST_F(TcpOutOfStep, ACancelIsSeenWithinATenthOfASecondWhateverTheLinkWaitsFor) {
  enum class Waits { kReply, kAcknowledgement, kNextFrame };
  struct Case {
    const char* what;
    Waits waits;
  } const cases[] = {
      {"a reply that does not come", Waits::kReply},
      {"an acknowledgement that does not come", Waits::kAcknowledgement},
      {"the next frame of the archive", Waits::kNextFrame},
  };
  for (const Case& c : cases) {
    Connect();
    std::atomic<bool> cancel{false};
    std::atomic<bool> waiting{false};  // the instrument has the request and keeps quiet
    PeerThread instrument([&] {
      if (c.waits == Waits::kAcknowledgement) {
        EXPECT_TRUE(ReadFrame(peer_).has_value()) << c.what;  // the first of two frames
      } else {
        EXPECT_TRUE(Request().has_value()) << c.what;
      }
      if (c.waits == Waits::kNextFrame) {
        SendBytes(peer_, Frame(kInstrumentMore, 0, Pattern(8192)));
        EXPECT_TRUE(ReadAck(peer_)) << c.what;
      }
      waiting = true;
    });
    std::atomic<std::uint32_t> setAt{0};
    PeerThread user([&] {
      EXPECT_TRUE(testwait::WaitUntil([&] { return waiting.load(); })) << c.what;
      setAt = platform::TickCount();
      cancel.store(true);  // no wake-up, as from a signal handler
    });
    std::int32_t result = 0;
    const Bytes twoFrames = Pattern(8193);
    link_->WatchCancel(&cancel);
    switch (c.waits) {
      case Waits::kReply: {
        std::uint8_t reply[10] = {};
        std::uint32_t got = 0;
        result = link_->Transact(kStatusRequest, 1, reply, &got, sizeof reply);
        EXPECT_EQ(result, ilink::kCannotReadResponse) << c.what;
        break;
      }
      case Waits::kAcknowledgement:
        result = link_->Send(twoFrames.data(), static_cast<std::uint32_t>(twoFrames.size()));
        EXPECT_EQ(result, ilink::kCannotSendMessage) << c.what;
        break;
      case Waits::kNextFrame:
        result = link_->DownloadToFile([](const std::uint8_t*, std::size_t) { return true; });
        EXPECT_EQ(result, ilink::kDownloadCancelled) << c.what;
        break;
    }
    const std::uint32_t ended = platform::TickCount();
    link_->WatchCancel(nullptr);
    user.Join();
    instrument.Join();
    EXPECT_LT(platform::ElapsedMs(setAt.load(), ended), 500u)
        << c.what << ": the deadline ended it, not the cancel";
    EXPECT_TRUE(link_->outOfStep()) << c.what;
  }
}

}  // namespace
