// Connect and the login over real sockets, against crafted instruments: a TCP listener
// that reads the login and answers as each test scripts it, and a UDP responder for the
// discovery exchanges. Covers both situations: a direct cable (169.254.0.0/16) and an
// ordinary network (198.51.100.0/24) with the settings store in a private folder.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "link/wire/dotted_address.h"
#include "link/wire/login_table.h"
#include "link/settings_store.h"
#include "link/tcp_instrument_interface.h"
#include "platform/byte_order.h"
#include "platform/settings_backend.h"
#include "platform/tick.h"
#include "tests/support/tcp_crafted_peer.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/stored_settings.h"
#include "tests/support/tcp_link_fixture.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"

namespace {

using namespace tcppeer;
using ilink::CTCPInstrumentInterface;
using testnet::Cable;

constexpr auto Ip = ilink::Ipv4Address;

// Elapsed milliseconds between `start` and the current tick count, as computed by
// platform::ElapsedMs; the timing checks below compare it against lower bounds such as 500 or 610.
std::uint32_t Since(std::uint32_t start) { return platform::ElapsedMs(start, platform::TickCount()); }

// Whatever platform::HostName leaves in `name`; its return value is not looked at. ExpectLogin
// compares the login's host field with this string on a network, where the host presents its own
// name.
std::string OurHostName() {
  std::string name;
  platform::HostName(&name);
  return name;
}

// What the instrument saw of the login.
struct LoginSeen {
  // Stays false when no complete message could be read, so a test can tell a missing login from a
  // wrong one.
  bool arrived = false;
  // Holds the raw login bytes only when `arrived` is true.
  Bytes request;
};

// Accepts one connection, reads one message (the login) and answers it; then waits for
// the host to close or stays until `hold` has passed.
void ServeLogin(Listener& listener, const std::optional<Bytes>& reply, LoginSeen* seen,
                platform::Socket* keep = nullptr) {
  // An invalid accept returns at once and leaves `seen` untouched.
  platform::Socket connection = listener.Accept();
  if (!connection.valid()) return;
  std::optional<Bytes> login = ReadMessage(connection);
  if (login) {
    seen->arrived = true;
    seen->request = *login;
  }
  // The reply goes out only after a login was read. A null reply leaves the instrument silent,
  // which the "no reply" case expects to end in kCannotReadResponse.
  if (login && reply) SendMessage(connection, *reply);
  // Handing the socket to the caller keeps it open after this thread ends, so the test can later
  // check that nothing more was sent on it, or that the link closed it.
  if (keep != nullptr) {
    *keep = std::move(connection);
    return;
  }
  std::uint8_t byte = 0;
  // Blocks for one byte, up to kExchange, which keeps the connection open while the link finishes
  // its side; a close by the host ends the read early.
  ReadExactly(connection, &byte, 1, testing_limits::kExchange);  // until the host closes
}

// Checks the login byte by byte: its exact size, the leading 0xF0, the proof against a freshly
// loaded login table, and the instrument name, host name and host address fields at their fixed
// offsets.
void ExpectLogin(const LoginSeen& seen, const std::string& name, const std::string& host,
                 std::uint32_t address) {
  ASSERT_TRUE(seen.arrived);
  const Bytes& r = seen.request;
  // ASSERT stops here, so a short request is never indexed at the offsets used below.
  ASSERT_EQ(r.size(), ilink::login::kRequestSize);
  EXPECT_EQ(r[0], 0xF0);
  std::string error;
  const auto table = ilink::LoadLoginTable(&error);
  ASSERT_TRUE(table.has_value()) << error;
  EXPECT_TRUE(ilink::login::ProofMatches(*table, r.data(), r.size()));
  EXPECT_EQ(FieldText(r, ilink::login::kInstrumentNameOffset), name);
  EXPECT_EQ(FieldText(r, ilink::login::kHostNameOffset), host);
  // The address field is little-endian and must equal the host side's own address, not the
  // instrument's.
  const std::uint32_t sent = platform::ReadLittleEndian32(&r[ilink::login::kAddressOffset]);
  EXPECT_EQ(sent, address);
}

// Each test starts with QX1, qx1-lab and the instrument's real address stored, so the stored
// address answers unless a test overwrites it with Store.
class TcpConnectNetwork : public testnet::TcpLinkFixture<testnet::OrdinaryNetworkFixture> {
 protected:
  void SetUp() override {
    TcpLinkFixture::SetUp();
    // Writing settings is skipped when the base setup skipped the test or failed fatally.
    if (IsSkipped() || HasFatalFailure()) return;
    Store(u"QX1", u"qx1-lab", instrument());
  }

  // An ASSERT failure inside this static helper returns only from the helper; the test itself runs
  // on with the failure recorded.
  static void Store(const std::u16string& name, const std::u16string& host, std::uint32_t address) {
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(name)));
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentHostNameValue,
                                             platform::StringValue(host)));
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(address)));
  }
  static std::optional<std::uint32_t> StoredAddress() { return testsettings::StoredInstrumentAddress(); }
};

TEST_F(TcpConnectNetwork, ConnectsToTheStoredAddressAndLogsIn) {
  Listener listener(pair(), pair().instrumentAddress());
  ASSERT_TRUE(listener.ok());
  // The responder never replies but still counts what it hears, so the locate count below proves
  // that no search was sent.
  UdpResponder udp(pair(), pair().instrumentAddress(), [](const Heard&) { return std::nullopt; });
  ASSERT_TRUE(udp.ok());
  LoginSeen seen;
  platform::Socket connection;
  // The kept connection lets the second Connect be checked for silence on the same socket.
  PeerThread peer([&] { ServeLogin(listener, Bytes{0xF0, 0x00}, &seen, &connection); });
  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  // Connect takes at least 500 ms even on success, because of the pause before the login.
  EXPECT_GE(Since(start), 500u) << "the pause before the login";
  peer.Join();
  EXPECT_TRUE(Link().connected());
  EXPECT_TRUE(Link().lastConnectError().empty());
  ExpectLogin(seen, "QX1", OurHostName(), pair().hostAddress());
  EXPECT_EQ(udp.Count(zu::kLocateByName), 0) << "no search when the stored address answers";
  EXPECT_STREQ(Link().instrumentHostName(), "qx1-lab");

  // Connected already: 0 at once, nothing sent.
  const std::uint32_t again = platform::TickCount();
  // Already connected: the second call returns 0 in under 100 ms, and the instrument hears nothing
  // for 200 ms.
  EXPECT_EQ(Link().Connect(1), 0);
  EXPECT_LT(Since(again), 100u);
  EXPECT_TRUE(Quiet(connection, milliseconds(200)));
}

// Only the first two bytes of the reply decide the result. A status other than 1 accepts, a lone
// 0xF0 also accepts, and a third byte makes the reply fail.
TEST_F(TcpConnectNetwork, JudgesTheLoginReplyByItsFirstTwoBytes) {
  struct Case {
    const char* what;
    std::optional<Bytes> reply;
    std::int32_t result;
  } const cases[] = {
      {"accepted", Bytes{0xF0, 0x00}, 0},
      {"any status but 1 accepts", Bytes{0xF0, 0x02}, 0},
      {"a lone 0xF0", Bytes{0xF0}, 0},
      {"refused", Bytes{0xF0, 0x01}, ilink::kDeviceNotConnected},
      {"wrong echo", Bytes{0xF1, 0x00}, ilink::kDeviceNotConnected},
      {"three bytes are not copied", Bytes{0xF0, 0x00, 0x00}, ilink::kDeviceNotConnected},
      {"no reply", std::nullopt, ilink::kCannotReadResponse},
  };
  // One listener serves every case; each case's peer accepts that case's new connection.
  Listener listener(pair(), pair().instrumentAddress());
  ASSERT_TRUE(listener.ok());
  for (const Case& c : cases) {
    LoginSeen seen;
    platform::Socket connection;
    PeerThread peer([&] { ServeLogin(listener, c.reply, &seen, &connection); });
    EXPECT_EQ(Link().Connect(1), c.result) << c.what;
    peer.Join();
    EXPECT_TRUE(seen.arrived) << c.what;
    EXPECT_EQ(Link().connected(), c.result == 0) << c.what;
    EXPECT_EQ(Link().lastConnectError().empty(), c.result == 0) << c.what << ": " << Link().lastConnectError();
    // After a failed login the link must have closed its socket, so the one-byte read fails before
    // kExchange runs out.
    if (c.result != 0) {
      std::uint8_t byte = 0;
      EXPECT_FALSE(ReadExactly(connection, &byte, 1, testing_limits::kExchange))
          << c.what << ": the link closes the connection";
    }
    // Each case then starts from a disconnected link.
    Link().Disconnect();
  }
}

TEST_F(TcpConnectNetwork, AStaleAddressIsSearchedForByNameAndStoredAnew) {
  // The stale address has no listener, so polling it fails and the search by name is what finds
  // the instrument.
  Store(u"QX1", u"qx1-lab", Ip(198, 51, 100, 77));  // nobody there
  Listener listener(pair(), pair().instrumentAddress());
  ASSERT_TRUE(listener.ok());
  std::string searchedName;
  UdpResponder udp(pair(), pair().instrumentAddress(), [&](const Heard& heard) -> std::optional<Bytes> {
    if (heard.payload.empty() || heard.payload[0] != zu::kLocateByName) return std::nullopt;
    // Records the instrument name carried in the search request, to prove that the stored name is
    // the one searched for.
    searchedName = FieldText(heard.payload, zu::kNameRequestInstrumentOffset);
    return LocateReply(pair().instrumentAddress());
  });
  ASSERT_TRUE(udp.ok());
  LoginSeen seen;
  PeerThread peer([&] { ServeLogin(listener, Bytes{0xF0, 0x00}, &seen); });
  EXPECT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  EXPECT_EQ(udp.Count(zu::kLocateByName), 1);
  EXPECT_EQ(searchedName, "QX1");
  EXPECT_EQ(StoredAddress(), pair().instrumentAddress()) << "the store is rewritten";
  EXPECT_EQ(Link().instrumentAddress(), pair().instrumentAddress());
  Link().Disconnect();
  peer.Join();
  ExpectLogin(seen, "QX1", OurHostName(), pair().hostAddress());
}

// The listener is created only inside the UDP callback. Until the search is heard, nothing accepts
// at the instrument's address, so the first round of polls must run out.
TEST_F(TcpConnectNetwork, AnInstrumentLateToAcceptIsFoundAgainByTheSearch) {
  // The instrument starts listening only once it hears the search: the first 12 polls
  // run out, the search follows, and polling starts again with a fresh socket.
  std::unique_ptr<Listener> listener;
  // Atomic because the responder thread sets it while the peer thread polls it.
  std::atomic<bool> listening{false};
  UdpResponder udp(pair(), pair().instrumentAddress(), [&](const Heard& heard) -> std::optional<Bytes> {
    if (heard.payload.empty() || heard.payload[0] != zu::kLocateByName) return std::nullopt;
    // The guard stops a second search from replacing a listener the peer may already be using.
    if (!listener) listener = std::make_unique<Listener>(pair(), pair().instrumentAddress());
    listening = true;
    return LocateReply(pair().instrumentAddress());
  });
  ASSERT_TRUE(udp.ok());
  LoginSeen seen;
  PeerThread peer([&] {
    // If the search never comes, the peer does nothing and the `seen.arrived` check fails.
    if (testwait::WaitUntil([&] { return listening.load(); })) {
      ServeLogin(*listener, Bytes{0xF0, 0x00}, &seen);
    }
  });
  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  // 110 ms is 11 pauses of 10 ms between the 12 polls, plus the 500 ms login pause.
  EXPECT_GE(Since(start), 110u + 500u) << "12 polls with 11 pauses, then the login pause";
  EXPECT_EQ(udp.Count(zu::kLocateByName), 1);
  Link().Disconnect();
  peer.Join();
  EXPECT_TRUE(seen.arrived);
}

TEST_F(TcpConnectNetwork, AtMostTwoSearchesAndOnlyTheFirstIsFollowedByNewPolls) {
  // Every search "finds" an address where nobody listens.
  const std::uint32_t ghost = Ip(198, 51, 100, 78);
  UdpResponder udp(pair(), pair().instrumentAddress(), [&](const Heard& heard) -> std::optional<Bytes> {
    if (heard.payload.empty() || heard.payload[0] != zu::kLocateByName) return std::nullopt;
    return LocateReply(ghost);
  });
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  // The first search is followed by new polls and then a second search; after that the attempt
  // ends.
  EXPECT_EQ(udp.Count(zu::kLocateByName), 2);
  EXPECT_EQ(StoredAddress(), ghost) << "a found address is stored even when Connect fails";
  EXPECT_NE(Link().lastConnectError().find("198.51.100.78"), std::string::npos) << Link().lastConnectError();
  EXPECT_FALSE(Link().connected());
}

TEST_F(TcpConnectNetwork, ASearchThatFindsNothingEndsTheAttempt) {
  // Stored once, outside the loop, so both cases start from the same stale address; since no
  // listener exists, polling it always fails.
  Store(u"QX1", u"qx1-lab", Ip(198, 51, 100, 77));
  struct Case {
    const char* what;
    std::optional<Bytes> reply;
  } const cases[] = {
      {"not found", LocateReply(Ip(198, 51, 100, 2), 1)},
      {"no answer", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new responder for each case makes its count cover that case only.
    UdpResponder udp(pair(), pair().instrumentAddress(), [&](const Heard& heard) -> std::optional<Bytes> {
      if (heard.payload.empty() || heard.payload[0] != zu::kLocateByName) return std::nullopt;
      return c.reply;
    });
    ASSERT_TRUE(udp.ok());
    EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected) << c.what;
    // A search that finds nothing gets no second round, and the stored address is left as it was.
    EXPECT_EQ(udp.Count(zu::kLocateByName), 1) << c.what;
    EXPECT_EQ(StoredAddress(), Ip(198, 51, 100, 77)) << c.what;
    EXPECT_NE(Link().lastConnectError().find("did not find"), std::string::npos) << Link().lastConnectError();
  }
}

TEST_F(TcpConnectNetwork, AMissingLoginTableFailsEveryConnectWithItsReason) {
  Listener listener(pair(), pair().instrumentAddress());
  ASSERT_TRUE(listener.ok());
  // A link built with no login table and a reason must fail every Connect with that reason, before
  // any socket is opened.
  link_ = std::make_unique<CTCPInstrumentInterface>(std::nullopt, "login-table.bin is missing");
  EXPECT_EQ(link_->Connect(1), ilink::kDeviceNotConnected);
  EXPECT_NE(link_->lastConnectError().find("login-table.bin is missing"), std::string::npos)
      << link_->lastConnectError();
  // The listener sees no pending connection within 200 ms.
  EXPECT_FALSE(listener.Pending(milliseconds(200))) << "no connection attempted";
}

TEST_F(TcpConnectNetwork, AReceiveThreadThatCannotStartFailsTheConnectionCleanly) {
  Listener listener(pair(), pair().instrumentAddress());
  ASSERT_TRUE(listener.ok());
  LoginSeen seen;
  PeerThread peer([&] { ServeLogin(listener, Bytes{0xF0, 0x00}, &seen); });
  // Starting the receive thread is forced to fail, so Connect fails after connecting but before
  // sending any login.
  Link().FailReceiveThreadStartForTesting(true);
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  EXPECT_NE(Link().lastConnectError().find("receive thread"), std::string::npos) << Link().lastConnectError();
  EXPECT_FALSE(Link().connected());
  peer.Join();
  EXPECT_FALSE(seen.arrived) << "no login on a connection that cannot receive";

  Link().FailReceiveThreadStartForTesting(false);
  // `seen` is reused; after the first half it still reads `arrived` false.
  PeerThread again([&] { ServeLogin(listener, Bytes{0xF0, 0x00}, &seen); });
  // Clearing the flag lets the same link connect normally afterwards.
  EXPECT_EQ(Link().Connect(1), 0) << "the link recovers: " << Link().lastConnectError();
  Link().Disconnect();
}

// ---------------------------------------------------------------- direct cable

class TcpConnectDirect : public TcpConnectNetwork {
 protected:
  // Switches the pair to a direct cable; the inherited SetUp still writes the settings, which the
  // tests below show go unused.
  static void SetUpTestSuite() { UsePair(Cable::kDirect); }

  // Answers Discover with the instrument's identity, and Probe as told.
  static UdpScript Instrument(std::optional<std::uint8_t> probeStatus) {
    return [probeStatus](const Heard& heard) -> std::optional<Bytes> {
      if (heard.payload.empty()) return std::nullopt;
      if (heard.payload[0] == zu::kDiscoverRequest) {
        return DiscoverReply("qx9-host", pair().instrumentAddress(), "QX9", "paired-pc");
      }
      if (heard.payload[0] == zu::kProbe && probeStatus) return Bytes{0x00, *probeStatus};
      return std::nullopt;
    };
  }
};

TEST_F(TcpConnectDirect, DiscoversTheInstrumentAndPresentsThePairedHostName) {
  // These differ from what discovery reports, so any use of them would show in the checks below.
  Store(u"stored-name", u"stored-host", Ip(198, 51, 100, 9));  // not used on a direct cable
  Listener listener(pair(), pair().instrumentAddress());
  ASSERT_TRUE(listener.ok());
  UdpResponder udp(pair(), pair().instrumentAddress(), Instrument(std::nullopt));
  ASSERT_TRUE(udp.ok());
  LoginSeen seen;
  PeerThread peer([&] { ServeLogin(listener, Bytes{0xF0, 0x00}, &seen); });
  EXPECT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  EXPECT_STREQ(Link().instrumentName(), "QX9");
  EXPECT_STREQ(Link().instrumentHostName(), "qx9-host");
  EXPECT_STREQ(Link().pairedHostName(), "paired-pc");
  EXPECT_EQ(Link().instrumentAddress(), pair().instrumentAddress());
  Link().Disconnect();
  peer.Join();
  // On a direct cable the login carries the paired host name from the discovery reply instead of
  // this computer's name.
  ExpectLogin(seen, "QX9", "paired-pc", pair().hostAddress());
  EXPECT_EQ(udp.Count(zu::kDiscoverRequest), 1);
  EXPECT_EQ(udp.Count(zu::kLocateByName), 0);
  EXPECT_EQ(StoredAddress(), Ip(198, 51, 100, 9)) << "the store is not written";
}

TEST_F(TcpConnectDirect, AFailedLoginIsMinus18WhileTheInstrumentStillAnswersAProbe) {
  struct Case {
    const char* what;
    Bytes reply;
    std::optional<std::uint8_t> probe;
    std::int32_t result;
  } const cases[] = {
      {"refused, probe answers", {0xF0, 0x01}, 0, ilink::kLoginFailedInstrumentAnswers},
      {"wrong echo, probe answers", {0xF1, 0x00}, 0, ilink::kLoginFailedInstrumentAnswers},
      {"three bytes, probe answers", {0xF0, 0x00, 0x00}, 0, ilink::kLoginFailedInstrumentAnswers},
      {"refused, probe says no", {0xF0, 0x01}, 1, ilink::kDeviceNotConnected},
      {"refused, no probe answer", {0xF0, 0x01}, std::nullopt, ilink::kDeviceNotConnected},
  };
  Listener listener(pair(), pair().instrumentAddress());
  ASSERT_TRUE(listener.ok());
  for (const Case& c : cases) {
    UdpResponder udp(pair(), pair().instrumentAddress(), Instrument(c.probe));
    ASSERT_TRUE(udp.ok());
    LoginSeen seen;
    PeerThread peer([&] { ServeLogin(listener, c.reply, &seen); });
    EXPECT_EQ(Link().Connect(1), c.result) << c.what;
    // Exactly one probe follows every failed login, whatever the reply was.
    EXPECT_EQ(udp.Count(zu::kProbe), 1) << c.what;
    EXPECT_FALSE(Link().connected()) << c.what;
    peer.Join();
  }
}

TEST_F(TcpConnectDirect, NoDiscoveryAnswerFailsWithoutAnyConnectionAttempt) {
  Listener listener(pair(), pair().instrumentAddress());
  ASSERT_TRUE(listener.ok());
  UdpResponder udp(pair(), pair().instrumentAddress(), [](const Heard&) { return std::nullopt; });
  ASSERT_TRUE(udp.ok());
  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  // Connect waits out at least the discovery's 1000 ms reply deadline before giving up.
  EXPECT_GE(Since(start), 1000u) << "the discovery's reply deadline";
  EXPECT_EQ(udp.Count(zu::kDiscoverRequest), 1);
  // Without a discovery reply there is no address, so nothing ever reaches the listener.
  EXPECT_FALSE(listener.Pending(milliseconds(100)));
  EXPECT_NE(Link().lastConnectError().find("discovery"), std::string::npos);
}

}  // namespace
