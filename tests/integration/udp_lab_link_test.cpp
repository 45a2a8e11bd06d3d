// The UDP link where many instruments answer at once, and several exchanges of this
// computer want the port at once: the datagram thread takes every datagram waiting in a
// pass, the search by name passes over "not me" on every path, and links take turns at
// port 23125. Over real sockets between a host and an instrument namespace (a crafted
// peer plays the instruments).
#include "link/udp_instrument_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/wire/dotted_address.h"
#include "link/settings_store.h"
#include "link/trace.h"
#include "link/wire/zu_codec.h"
#include "platform/port_turn.h"
#include "platform/settings_backend.h"
#include "platform/tick.h"
#include "tests/support/fetch_program.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/test_limits.h"
#include "tests/support/udp_crafted_peer.h"
#include "tests/support/wait_until.h"

namespace {

namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;
using udppeer::AnswerWith;
using udppeer::CraftedPeer;

constexpr auto Ip = ilink::Ipv4Address;

Bytes LocateReply(std::uint8_t status, std::uint32_t address) {
  Bytes reply = {zu::kLocateByName, status, 0, 0, 0, 0};
  zu::WriteNetworkOrder(address, &reply[2]);
  return reply;
}

// "Not me" from `others` instruments (198.51.100.10 upwards), all at once, then "found"
// for the instrument itself.
std::vector<Bytes> LabAnswers(int others, std::uint32_t found) {
  std::vector<Bytes> answers;
  for (int i = 0; i < others; ++i)
    answers.push_back(LocateReply(1, Ip(198, 51, 100, 10) + static_cast<std::uint32_t>(i)));
  answers.push_back(LocateReply(0, found));
  return answers;
}

class TraceLines {
 public:
  TraceLines()
      : sink_([this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }) {}
  bool Has(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  ilink::ScopedTraceSink sink_;
};

class LabLink : public testnet::OrdinaryNetworkFixture {
 protected:
  void SetUp() override {
    OrdinaryNetworkFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    config_ = std::make_unique<testnet::TempDir>();
    env_ = std::make_unique<testnet::ScopedEnv>("XDG_CONFIG_HOME", config_->path().string());
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(u"QX1")));
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(Ip(198, 51, 100, 99))));
  }
  void TearDown() override {
    env_.reset();
    config_.reset();
    OrdinaryNetworkFixture::TearDown();
  }
  std::unique_ptr<testnet::TempDir> config_;
  std::unique_ptr<testnet::ScopedEnv> env_;
};

// 150 replies at once: one datagram per 20 ms pass would read the found one after 3 s,
// long past the 1000 ms window; every path finds it within the window.
TEST_F(LabLink, EverySearchPathFindsTheInstrumentBehindABurstOfNotMe) {
  CraftedPeer peer(pair(), 0, AnswerWith(LabAnswers(150, instrument()), instrument()));
  ASSERT_TRUE(peer.ok());
  {
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    const std::uint32_t start = platform::TickCount();
    EXPECT_TRUE(link->LocateNamed("QX1"));
    EXPECT_LE(platform::ElapsedMs(start, platform::TickCount()), 1000u);
    EXPECT_EQ(link->instrumentAddress(), instrument());
  }
  {
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    ilink::SearchNote note;
    EXPECT_TRUE(ilink::LocateByName(*link, &note)) << "the settings' search passes over \"not me\" too";
    EXPECT_EQ(link->instrumentAddress(), instrument());
  }
}

// The settings' search: a "not me" from another instrument no longer ends it.
TEST_F(LabLink, TheSettingsSearchPassesOverAnotherInstrumentsNotMe) {
  CraftedPeer peer(pair(), 0, AnswerWith(LabAnswers(1, instrument()), instrument()));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(ilink::LocateByName(*link));
  EXPECT_EQ(link->instrumentAddress(), instrument());
  ilink::CInstrumentInterface* stored = link.get();
  ilink::ReadInstrumentSettings(*stored);
  EXPECT_EQ(stored->instrumentAddress(), instrument()) << "the found address is stored";
}

// A name not found while others answered: the note says who (from a Discover that
// follows), and the words name the one whose name differs only in case.
TEST_F(LabLink, ANameNotFoundNamesWhatAnswered) {
  const std::uint32_t qx1 = Ip(198, 51, 100, 10);
  auto script = [&](const udppeer::Heard& heard) -> std::vector<udppeer::Outgoing> {
    if (heard.bytes.size() <= zu::kHeaderSize) return {};
    const std::uint8_t type = heard.bytes[zu::kHeaderSize];
    Bytes payload;
    if (type == zu::kLocateByName) {
      payload = LocateReply(1, qx1);
    } else if (type == zu::kDiscoverRequest) {
      Bytes reply(zu::kDiscoverReplySize, 0);
      reply[0] = zu::kDiscoverReply;
      zu::NameToField("qx1-lab", &reply[zu::kDiscoverHostNameOffset]);
      zu::WriteNetworkOrder(qx1, &reply[zu::kDiscoverAddressOffset]);
      zu::NameToField("QX1", &reply[zu::kDiscoverNameOffset]);
      payload = reply;
    } else {
      return {};
    }
    const Bytes datagram = [&] {
      Bytes out(zu::kHeaderSize + payload.size());
      zu::EncodeDatagram(heard.from, instrument(), payload.data(), static_cast<std::uint32_t>(payload.size()),
                         out.data());
      return out;
    }();
    return {udppeer::Outgoing{datagram, 0, false}};
  };
  CraftedPeer peer(pair(), 0, script);
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  ilink::SearchNote note;
  EXPECT_FALSE(link->LocateNamed("qx1", &note));
  EXPECT_EQ(note.othersAnswered, 1u);
  ASSERT_EQ(note.answered.size(), 1u);
  EXPECT_EQ(note.answered[0].name, "QX1");
  EXPECT_EQ(ilink::WhoAnsweredText(note, "qx1"),
            "; \"QX1\" at 198.51.100.10 answered: the names differ in case");
  EXPECT_EQ(ilink::WhoAnsweredText(note, "QX7"), "; one other instrument answered: \"QX1\" at 198.51.100.10");
  EXPECT_EQ(ilink::WhoAnsweredText(ilink::SearchNote{}, "QX7"), "") << "no one answered: nothing to add";
}

// Two exchanges of this computer at once: the second link waits for the first to end,
// says so in the trace, and then runs.
TEST_F(LabLink, ASecondLinkWaitsForTheFirstsTurn) {
  CraftedPeer peer(pair(), 0, AnswerWith(LabAnswers(0, instrument()), instrument()));
  ASSERT_TRUE(peer.ok());
  TraceLines trace;
  auto first = ilink::CreateUdpLink();
  ASSERT_NE(first, nullptr);
  std::atomic<bool> found{false};
  std::thread second([&] {
    auto link = ilink::CreateUdpLink();
    found = link != nullptr && link->LocateNamed("QX1");
  });
  const bool waited = testwait::WaitUntil([&] { return trace.Has("waiting for another run's exchange"); });
  EXPECT_TRUE(waited);
  EXPECT_FALSE(found.load());
  first.reset();
  second.join();
  EXPECT_TRUE(found.load());
  EXPECT_TRUE(trace.Has("our turn after"));
}

// Our own runs take turns; a program that is not one of them and holds the port still
// fails the run, and the words say that the port is in use.
TEST_F(LabLink, APortHeldByAnotherProgramIsNamedAsSuch) {
  platform::SocketStatus status;
  platform::Socket holder = platform::Socket::OpenUdp(&status);
  ASSERT_TRUE(holder.valid()) << status.message;
  ASSERT_TRUE(holder.Bind(0, zu::kPort).ok());
  testfetch::FetchProgram fetch(pair(), {{"XDG_CONFIG_HOME", config_->path().string()}});
  const testfetch::Run run = fetch({"--instrument", "QX1", "--info", "--json"},
                                   {.limit = testing_limits::kProcess});
  EXPECT_EQ(run.exitCode, 1) << run.Both();
  EXPECT_NE(run.err.find("UDP port 23125 is in use by another program"), std::string::npos) << run.Both();
}

// The turn belongs to its holder alone and goes with it.
TEST_F(LabLink, TheTurnIsHeldOnceAndFreedWithItsHolder) {
  {
    platform::PortTurn held = platform::PortTurn::TryTake(zu::kPort);
    ASSERT_TRUE(held.held()) << held.problem();
    EXPECT_EQ(platform::PortTurn::TryTake(zu::kPort).state(), platform::PortTurn::State::kTaken);
    // Another port is another turn.
    EXPECT_TRUE(platform::PortTurn::TryTake(zu::kPort + 1).held());
    platform::PortTurn moved = std::move(held);
    EXPECT_EQ(platform::PortTurn::TryTake(zu::kPort).state(), platform::PortTurn::State::kTaken);
  }
  EXPECT_TRUE(platform::PortTurn::TryTake(zu::kPort).held());
}

}  // namespace
