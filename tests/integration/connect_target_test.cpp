// Connecting to an instrument the user chose, by name or by address, over real sockets on
// an ordinary network (198.51.100.0/24): ardo-sim, or a crafted discovery peer where the
// order and timing of replies must be exact. The shared settings name another instrument
// (QX1 at an address where nobody answers); a chosen connection must leave them as they
// are, byte for byte. Also the trace of a connection from the settings.
#include "link/connect_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/wire/dotted_address.h"
#include "link/settings_store.h"
#include "link/tcp_instrument_interface.h"
#include "link/trace.h"
#include "link/wire/zu_codec.h"
#include "platform/settings_backend.h"
#include "platform/tick.h"
#include "tests/support/files.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/stored_settings.h"
#include "tests/support/test_limits.h"
#include "tests/support/udp_crafted_peer.h"
#include "tests/support/wire_builders.h"
#include "tool/instrument_session.h"

namespace {

namespace fs = std::filesystem;
namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;
using ilink::ConnectTarget;
using ilink::CTCPInstrumentInterface;

constexpr auto Ip = ilink::Ipv4Address;

std::uint32_t Since(std::uint32_t start) { return platform::ElapsedMs(start, platform::TickCount()); }

// What a search may take past its 1000 ms reply deadline: the sanitizer builds are slow.
constexpr std::uint32_t kMargin = 1500;

// The settings' own instrument: nobody answers at its address.
const std::uint32_t kStale = Ip(198, 51, 100, 77);

ConnectTarget ByName(const std::string& name) {
  ConnectTarget target;
  target.kind = ConnectTarget::Kind::kByName;
  target.name = name;
  return target;
}

ConnectTarget ToAddress(std::uint32_t address, const std::string& name = "") {
  ConnectTarget target;
  target.kind = ConnectTarget::Kind::kAddress;
  target.address = address;
  target.name = name;
  return target;
}

// A LocateByName reply: 0x04, status, the address in network order.
Bytes LocateReply(std::uint32_t address, std::uint8_t status) {
  return {zu::kLocateByName,
          status,
          static_cast<std::uint8_t>(address >> 24),
          static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address)};
}

// Trace lines collected while the sink is set.
class TraceLines {
 public:
  TraceLines()
      : sink_([this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }) {}
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The index of the first line at or after `from` that contains `text`, or -1.
  int Find(const std::string& text, int from = 0) const {
    const std::vector<std::string> all = lines();
    for (int i = from; i < static_cast<int>(all.size()); ++i) {
      if (all[static_cast<std::size_t>(i)].find(text) != std::string::npos) return i;
    }
    return -1;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string Text() const {
    std::string text;
    for (const std::string& line : lines()) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  ilink::ScopedTraceSink sink_;
};

class ChosenInstrument : public testnet::OrdinaryNetworkFixture {
 protected:
  // A second instrument address for the suite: the other of two instruments.
  static void SetUpTestSuite() {
    UsePair(testnet::Cable::kNetwork);
    secondAdded_ = PairUsable() && pair().AddInstrumentAddress("198.51.100.3/24");
  }
  static constexpr std::uint32_t kSecond = (198u << 24) | (51u << 16) | (100u << 8) | 3u;

  void SetUp() override {
    OrdinaryNetworkFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = std::make_unique<testnet::ScopedEnv>("XDG_CONFIG_HOME", config_.path().string());
    StoreSettings();
  }
  void TearDown() override {
    link_.reset();
    sims_.clear();
    env_.reset();
    OrdinaryNetworkFixture::TearDown();
  }

  // The instrument the other software set up: QX1, at an address nobody answers.
  void StoreSettings() {
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(u"QX1")));
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentHostNameValue,
                                             platform::StringValue(u"qx1-lab")));
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(kStale)));
    settingsBefore_ = SettingsBytes();
    ASSERT_FALSE(settingsBefore_.empty());
  }
  fs::path SettingsFile() const { return config_.path() / "Norvale" / "Ardo.reg"; }
  std::string SettingsBytes() const { return testfiles::ReadFile(SettingsFile()); }
  void ExpectSettingsUntouched(const std::string& what) const {
    EXPECT_EQ(SettingsBytes(), settingsBefore_) << what << ": the shared settings are not rewritten";
  }

  // ardo-sim named `name`, with its counters in this test's folder, at the first
  // instrument address unless told otherwise. It hears broadcasts, so any discovery or
  // search shows in its counters.
  bool StartSim(const std::string& name, std::vector<std::string> extra = {"--bind", "198.51.100.2"}) {
    std::vector<std::string> args = {"--name",           name,      "--host-name",
                                     name + "-lab",      "--stats", Stats(name).string(),
                                     "--hear-broadcasts"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    auto sim = testnet::StartSimulator(pair(), args, {}, &error);
    EXPECT_NE(sim, nullptr) << error;
    if (!sim) return false;
    sims_.push_back(std::move(sim));
    return true;
  }
  fs::path Stats(const std::string& name) const { return state_.path() / (name + ".stats"); }
  bool StatIs(const std::string& name, const std::string& key, const std::string& value) const {
    return testfiles::WaitForKeyValue(Stats(name), key, value, testing_limits::kExchange);
  }
  std::string Stat(const std::string& name, const std::string& key) const {
    const auto values = testfiles::ReadKeyValues(Stats(name));
    const auto it = values.find(key);
    return it != values.end() ? it->second : "(absent)";
  }

  CTCPInstrumentInterface& Link() {
    if (!link_) link_ = std::make_unique<CTCPInstrumentInterface>();
    return *link_;
  }

  static inline bool secondAdded_ = false;
  testnet::TempDir config_, state_;
  std::unique_ptr<testnet::ScopedEnv> env_;
  std::string settingsBefore_;
  std::vector<std::unique_ptr<testnet::Process>> sims_;
  std::unique_ptr<CTCPInstrumentInterface> link_;
};

// ---------------------------------------------------------------- by name

TEST_F(ChosenInstrument, ByNameConnectsToTheInstrumentFoundAndLeavesTheSettingsAlone) {
  ASSERT_TRUE(StartSim("QX7"));
  Link().SetConnectTarget(ByName("QX7"));
  ASSERT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  EXPECT_EQ(Link().instrumentAddress(), instrument());
  EXPECT_STREQ(Link().instrumentName(), "QX7");
  EXPECT_EQ(Link().instrumentHostName(), nullptr) << "the settings' host name belongs to QX1";
  EXPECT_TRUE(Link().lastSettingsWarning().empty());
  EXPECT_TRUE(StatIs("QX7", "login_accepted", "1"));
  EXPECT_EQ(Stat("QX7", "last_login_name"), "QX7");
  EXPECT_EQ(Stat("QX7", "locate"), "1");
  EXPECT_EQ(Stat("QX7", "discover"), "0");
  Link().Disconnect();
  ExpectSettingsUntouched("found");
}

TEST_F(ChosenInstrument, ByNameNotFoundCannotConnectAndSaysNoInstrumentOfThatNameAnswered) {
  ASSERT_TRUE(StartSim("QX7"));
  // Through the session, as the front ends use it: the outcome and its detail.
  const std::unique_ptr<tool::InstrumentSession> session = tool::MakeTcpSession(ByName("QX9"));
  const std::uint32_t start = platform::TickCount();
  const tool::SessionStart started = session->Start();
  const std::uint32_t took = Since(start);
  session->Close();
  EXPECT_EQ(started.fatal, tool::SessionStart::kCannotConnect);
  EXPECT_EQ(started.connectResult, ilink::kDeviceNotConnected);
  EXPECT_NE(started.detail.find("no instrument named \"QX9\" answered the search by name"), std::string::npos)
      << started.detail;
  EXPECT_TRUE(started.warnings.empty());
  EXPECT_GE(took, 1000u) << "the search waits out its reply deadline";
  EXPECT_LT(took, 1000u + kMargin);
  EXPECT_TRUE(StatIs("QX7", "locate", "1"));
  EXPECT_EQ(Stat("QX7", "connections"), "0") << "nothing found, nothing connected to";
  ExpectSettingsUntouched("not found");
}

TEST_F(ChosenInstrument, ByNameChoosesTheRightOneOfTwoSimulatorsOnOneNetwork) {
  const std::uint32_t second = kSecond;
  ASSERT_TRUE(secondAdded_);
  ASSERT_TRUE(StartSim("QX1", {"--bind", "198.51.100.2"}));
  ASSERT_TRUE(StartSim("QX2", {"--bind", "198.51.100.3"}));
  // Both hear every search, so each choice gets one "found" and one "not me", in whatever
  // order the two answer; a few rounds give either order a chance to come first.
  struct Case {
    const char* name;
    std::uint32_t address;
  } const cases[] = {{"QX2", second}, {"QX1", instrument()}, {"QX2", second}, {"QX1", instrument()}};
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    Link().SetConnectTarget(ByName(c.name));
    ASSERT_EQ(Link().Connect(1), 0) << c.name << ": " << Link().lastConnectError();
    EXPECT_EQ(Link().instrumentAddress(), c.address) << c.name;
    EXPECT_TRUE(StatIs(c.name, "last_login_name", c.name));
    Link().Disconnect();
  }
  EXPECT_TRUE(StatIs("QX1", "locate", std::to_string(round)));
  EXPECT_TRUE(StatIs("QX2", "locate", std::to_string(round)));
  EXPECT_TRUE(StatIs("QX1", "login_accepted", "2"));
  EXPECT_TRUE(StatIs("QX2", "login_accepted", "2"));
  ExpectSettingsUntouched("two simulators");
}

// The order of the replies made exact: another instrument says "not me" at once, the
// named one answers "found" 300 ms later. The search by name that the user asked for waits
// for it, and so does the settings' own search (a stale stored address): on a network of
// several instruments the first reply is seldom the one searched for.
TEST_F(ChosenInstrument, ANotMeReplyFirstIsPassedOverByEverySearch) {
  ASSERT_TRUE(secondAdded_);
  const std::uint32_t second = kSecond;
  const std::uint32_t first = instrument();
  // The named instrument sits at the second address; nobody listens on TCP, so a found
  // address shows in the failure's words.
  udppeer::CraftedPeer peer(
      pair(), 0,
      [&](const udppeer::Heard& heard) -> std::vector<udppeer::Outgoing> {
        if (heard.bytes.size() <= zu::kHeaderSize || heard.bytes[zu::kHeaderSize] != zu::kLocateByName) {
          return {};
        }
        return {{testwire::Datagram(heard.from, first, LocateReply(first, 1)), 0, false},
                {testwire::Datagram(heard.from, second, LocateReply(second, 0)), 300, true}};
      },
      second);
  ASSERT_TRUE(peer.ok());

  Link().SetConnectTarget(ByName("QX2"));
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  EXPECT_EQ(Link().instrumentAddress(), second) << "the found reply, not the first one";
  EXPECT_NE(Link().lastConnectError().find("found by the search by name at 198.51.100.3"), std::string::npos)
      << Link().lastConnectError();
  ExpectSettingsUntouched("chosen search");

  // The settings' own connection: 12 polls at the stale address, then its search, which
  // passes over the "not me" and takes the "found", stored as the search's find always is.
  Link().SetConnectTarget(ConnectTarget{});
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  EXPECT_NE(Link().lastConnectError().find(
                "did not accept a connection at 198.51.100.3, also after a search by name"),
            std::string::npos)
      << Link().lastConnectError();
  EXPECT_EQ(testsettings::StoredInstrumentAddress(), second) << "the found address is stored";
}

TEST_F(ChosenInstrument, AStreamOfNotMeRepliesDoesNotStretchTheSearchPastItsDeadline) {
  // "Not me" every 150 ms for 1.8 s; no "found" ever comes.
  udppeer::CraftedPeer peer(pair(), 0, [&](const udppeer::Heard& heard) -> std::vector<udppeer::Outgoing> {
    if (heard.bytes.size() <= zu::kHeaderSize || heard.bytes[zu::kHeaderSize] != zu::kLocateByName) return {};
    std::vector<udppeer::Outgoing> replies;
    for (int i = 0; i < 12; ++i) {
      replies.push_back({testwire::Datagram(heard.from, instrument(), LocateReply(instrument(), 1)),
                         i == 0 ? 0u : 150u, false});
    }
    return replies;
  });
  ASSERT_TRUE(peer.ok());
  TraceLines trace;
  Link().SetConnectTarget(ByName("QX9"));
  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  const std::uint32_t took = Since(start);
  EXPECT_GE(took, 1000u);
  EXPECT_LT(took, 1000u + 500u) << "one reply deadline from the request, however many replies come";
  EXPECT_NE(trace.Find("udp locate \"QX9\" to 198.51.100.255: no instrument of that name answered"), -1)
      << trace.Text();
  EXPECT_EQ(trace.Count("connect: poll"), 0) << "nothing found, nothing polled";
}

TEST_F(ChosenInstrument, ByNameRefusesANameThatCannotGoOnTheWireWhole) {
  udppeer::CraftedPeer peer(pair(), 0, nullptr);
  ASSERT_TRUE(peer.ok());
  struct Case {
    const char* what;
    std::string name;
    const char* words;
  } const cases[] = {
      {"empty", "", "no instrument name was given"},
      {"64 characters", std::string(64, 'Q'), "is longer than 63 characters"},
      {"a NUL inside",
       std::string("QX\0"
                   "1",
                   4),
       "holds a NUL character"},
  };
  for (const Case& c : cases) {
    Link().SetConnectTarget(ByName(c.name));
    EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected) << c.what;
    EXPECT_NE(Link().lastConnectError().find(c.words), std::string::npos)
        << c.what << ": " << Link().lastConnectError();
  }
  EXPECT_TRUE(peer.heard().empty()) << "nothing is searched for";
}

// ---------------------------------------------------------------- by address

TEST_F(ChosenInstrument, ByAddressConnectsWithoutAnyDatagramAndTakesTheLoginNameInOrder) {
  // ardo-sim hears broadcasts too, so any discovery, search or probe would show in its
  // counters.
  ASSERT_TRUE(StartSim("QX7"));
  struct Case {
    const char* what;
    std::string given;
    bool settings;
    std::int32_t result;
    const char* loginName;
  } const cases[] = {
      {"the name given", "QX7", true, 0, "QX7"},
      {"the settings' name", "", true, ilink::kDeviceNotConnected, "QX1"},  // QX7 refuses it
      {"no name anywhere", "", false, ilink::kDeviceNotConnected, ""},
  };
  int logins = 0;
  for (const Case& c : cases) {
    if (!c.settings) fs::remove_all(config_.path() / "Norvale");
    TraceLines trace;
    Link().SetConnectTarget(ToAddress(instrument(), c.given));
    EXPECT_EQ(Link().Connect(1), c.result) << c.what << ": " << Link().lastConnectError();
    EXPECT_EQ(Link().instrumentAddress(), instrument()) << c.what;
    EXPECT_TRUE(StatIs("QX7", "login", std::to_string(++logins))) << c.what;
    EXPECT_EQ(Stat("QX7", "last_login_name"), c.loginName) << c.what;
    EXPECT_NE(trace.Find("connect: to 198.51.100.2 as given, no discovery or search"), -1) << trace.Text();
    EXPECT_EQ(trace.Count("udp "), 0) << c.what << ": " << trace.Text();
    Link().Disconnect();
    if (c.settings) ExpectSettingsUntouched(c.what);
  }
  EXPECT_EQ(Stat("QX7", "discover"), "0");
  EXPECT_EQ(Stat("QX7", "locate"), "0");
  EXPECT_EQ(Stat("QX7", "probe"), "0");
  EXPECT_EQ(Stat("QX7", "udp_ignored"), "0");
}

TEST_F(ChosenInstrument, ByAddressRefusesAddressesNoInstrumentCanHave) {
  udppeer::CraftedPeer peer(pair(), 0, nullptr);
  ASSERT_TRUE(peer.ok());
  struct Case {
    std::uint32_t address;
    const char* text;
  } const cases[] = {
      {0, "0.0.0.0"},
      {Ip(255, 255, 255, 255), "255.255.255.255"},
      {Ip(224, 0, 0, 1), "224.0.0.1"},
      {Ip(198, 51, 100, 255), "198.51.100.255"},  // the subnet's broadcast
  };
  for (const Case& c : cases) {
    TraceLines trace;
    Link().SetConnectTarget(ToAddress(c.address, "QX7"));
    const std::uint32_t start = platform::TickCount();
    EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected) << c.text;
    EXPECT_LT(Since(start), 200u) << c.text << ": refused at once, not polled";
    EXPECT_NE(Link().lastConnectError().find(std::string("the address ") + c.text + " is "), std::string::npos)
        << Link().lastConnectError();
    EXPECT_EQ(trace.Count("connect: poll"), 0) << trace.Text();
  }
  EXPECT_TRUE(peer.heard().empty()) << "no datagram for a given address";
  ExpectSettingsUntouched("refused addresses");
}

// ---------------------------------------------------------------- the settings, traced

TEST_F(ChosenInstrument, TheTraceOfAStaleAddressNamesTheTwelvePollsTheSearchAndTheLogin) {
  ASSERT_TRUE(StartSim("QX1"));
  TraceLines trace;
  ASSERT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  Link().Disconnect();
  const std::string text = trace.Text();
  int at = trace.Find(SettingsFile().string() + ": name \"QX1\", address 198.51.100.77");
  ASSERT_NE(at, -1) << text;
  for (int poll = 1; poll <= 12; ++poll) {
    at = trace.Find("connect: poll " + std::to_string(poll) + " of 12 to 198.51.100.77: ", at + 1);
    ASSERT_NE(at, -1) << "poll " << poll << "\n" << text;
  }
  EXPECT_EQ(trace.Count("to 198.51.100.77: "), 12) << text;
  at = trace.Find("connect: the polls to 198.51.100.77 ran out; search by name 1 of at most 2", at + 1);
  ASSERT_NE(at, -1) << text;
  at = trace.Find("udp locate \"QX1\" to 198.51.100.255: found at 198.51.100.2", at + 1);
  ASSERT_NE(at, -1) << text;
  at = trace.Find("settings: stored dwInstrumentIPAddress 198.51.100.2", at + 1);
  ASSERT_NE(at, -1) << text;
  at = trace.Find("connect: poll 1 of 12 to 198.51.100.2: ", at + 1);
  ASSERT_NE(at, -1) << text;
  at = trace.Find(": connected, ", at);
  ASSERT_NE(at, -1) << text;
  at = trace.Find("login as \"QX1\" presenting ", at + 1);
  ASSERT_NE(at, -1) << text;
  EXPECT_NE(trace.lines()[static_cast<std::size_t>(at)].find("to 198.51.100.2: accepted (status 0)"),
            std::string::npos)
      << text;
}

// ---------------------------------------------------------------- on a direct cable

// A chosen instrument is not discovered even on a direct cable, where the settings'
// connection would discover whatever is at the other end.
class ChosenOnDirectCable : public ChosenInstrument {
 protected:
  static void SetUpTestSuite() { UsePair(testnet::Cable::kDirect); }
};

TEST_F(ChosenOnDirectCable, NeitherANameNorAnAddressIsDiscovered) {
  ASSERT_TRUE(StartSim("QX9", {"--bind", "169.254.10.2", "--paired-host", "desk-9"}));
  Link().SetConnectTarget(ByName("QX9"));
  ASSERT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  EXPECT_EQ(Link().instrumentAddress(), instrument());
  Link().Disconnect();
  EXPECT_TRUE(StatIs("QX9", "login_accepted", "1"));
  EXPECT_EQ(Stat("QX9", "locate"), "1");

  Link().SetConnectTarget(ToAddress(instrument(), "QX9"));
  ASSERT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  Link().Disconnect();
  EXPECT_TRUE(StatIs("QX9", "login_accepted", "2"));
  EXPECT_EQ(Stat("QX9", "locate"), "1");
  EXPECT_EQ(Stat("QX9", "discover"), "0");
  EXPECT_EQ(Stat("QX9", "probe"), "0");
  ExpectSettingsUntouched("direct cable");
}

// ---------------------------------------------------------------- on the connect clock

// The polls' pauses and the search's waits read the link's connect clock: on a manual
// clock their count is exact and they take no real time.
TEST_F(ChosenInstrument, OnAManualClockEachRoundIsTwelvePollsWithElevenPauses) {
  const std::uint32_t ghost = Ip(198, 51, 100, 78);  // nobody there
  struct Case {
    const char* what;
    ConnectTarget target;
    std::optional<std::uint32_t> found;  // what the search answers, if it answers
    int pauses;
    std::uint32_t searches;
  } const cases[] = {
      {"settings, the search finds nothing", ConnectTarget{}, std::nullopt, 11, 1},
      {"settings, both searches find a ghost", ConnectTarget{}, ghost, 22, 2},
      {"by name, found at a ghost", ByName("QX1"), ghost, 11, 1},
      {"by address, a ghost", ToAddress(ghost, "QX1"), std::nullopt, 11, 0},
  };
  for (const Case& c : cases) {
    udppeer::CraftedPeer peer(pair(), 0, [&](const udppeer::Heard& heard) -> std::vector<udppeer::Outgoing> {
      if (!c.found || heard.bytes.size() <= zu::kHeaderSize ||
          heard.bytes[zu::kHeaderSize] != zu::kLocateByName) {
        return {};
      }
      return {{testwire::Datagram(heard.from, instrument(), LocateReply(*c.found, 0)), 0, false}};
    });
    ASSERT_TRUE(peer.ok());
    // A real grace for the replies that do come; a wait that times out takes no more.
    testclock::ManualClock clock(1000, 500);
    CTCPInstrumentInterface link;
    link.SetConnectClock(clock);
    link.SetConnectTarget(c.target);
    const std::uint32_t start = platform::TickCount();
    EXPECT_EQ(link.Connect(1), ilink::kDeviceNotConnected) << c.what;
    EXPECT_EQ(clock.sleeps(), c.pauses) << c.what;
    std::uint32_t searches = 0;
    for (const udppeer::Heard& heard : peer.heard()) {
      searches += heard.bytes.size() > zu::kHeaderSize && heard.bytes[zu::kHeaderSize] == zu::kLocateByName;
    }
    EXPECT_EQ(searches, c.searches) << c.what;
    EXPECT_LT(Since(start), 500u * c.searches + 1000u)
        << c.what << ": the pauses and deadlines took no real time";
    StoreSettings();  // a ghost found by the settings' search was stored
  }
}

}  // namespace
