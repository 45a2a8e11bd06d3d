// The UDP link and its three exchanges over real sockets, between a host and an
// instrument namespace joined by a veth pair. The instrument is either a crafted peer (a
// socket on port 23125 in the instrument namespace that answers as each test scripts it,
// also the tool for malformed replies) or ardo-sim.
#include "link/udp_instrument_interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/wire/dotted_address.h"
#include "link/settings_store.h"
#include "link/wire/zu_codec.h"
#include "platform/byte_order.h"
#include "platform/settings_backend.h"
#include "platform/socket.h"
#include "platform/tick.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/scripted_link.h"
#include "tests/support/test_limits.h"
#include "tests/support/udp_crafted_peer.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_builders.h"

namespace {

namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;
using ilink::CUDPInstrumentInterface;
using testnet::NamespacePair;

constexpr auto Ip = ilink::Ipv4Address;

// Converts a chrono duration to the uint32 millisecond count that tick differences use, so a limit
// such as testing_limits::kExchange can sit beside Since() in one comparison.
std::uint32_t ToMs(std::chrono::milliseconds ms) { return static_cast<std::uint32_t>(ms.count()); }

constexpr auto Zu = testwire::Datagram;

// A header that claims any length, whatever follows.
Bytes RawHeader(std::uint32_t destination, std::uint16_t length) {
  // Starts from a well-formed datagram with an empty payload, so every header field except the
  // length stays as built. Only the claimed length is then made false. For example, RawHeader(a,
  // 0xFFFF) is 12 bytes that claim 65535 more.
  Bytes out = Zu(destination, 0, {});
  platform::WriteLittleEndian16(length, &out[10]);
  return out;
}

using testwire::DiscoverReply;

using udppeer::AnswerRaw;
using udppeer::AnswerWith;
using udppeer::CraftedPeer;

// A link without sockets of its own, carrying the identity that Probe reads.
using testlink::IdentityLink;

// Milliseconds from `start` to now on the tick counter, measured through ElapsedMs. The upper
// bounds of 500 ms and the lower bounds of 1000 ms in these tests are measured against it.
std::uint32_t Since(std::uint32_t start) { return platform::ElapsedMs(start, platform::TickCount()); }

// The sockets this process holds open, all threads together.
int OpenSockets() {
  // Lists /proc/self/fd and counts each descriptor whose link target begins with "socket:", the
  // form Linux gives socket descriptors. A descriptor closed between listing and reading sets `ec`
  // and is not counted.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (!ec && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// --- fixture ----------------------------------------------------------------------------

// One pair of namespaces per suite; each test runs in the host namespace (the link's
// datagram thread inherits it from the test's thread).
using DirectCable = testnet::DirectCableFixture;
using OrdinaryNetwork = testnet::OrdinaryNetworkFixture;

// --- identity ---------------------------------------------------------------------------

TEST_F(DirectCable, LinkTakesTheVethAsItsWiredAdapter) {
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  // On the direct cable the host's veth holds a 169.254/16 address. The broadcast is that /16's
  // top address.
  EXPECT_EQ(link->localAddress(), Ip(169, 254, 10, 1));
  EXPECT_EQ(link->broadcastAddress(), Ip(169, 254, 255, 255));
  EXPECT_EQ(link->wiredAdapterCount(), 1);
  EXPECT_TRUE(link->IsLinkLocal());
  // Connect(1) reports 0 here, the same value Transact returns on success below.
  EXPECT_EQ(link->Connect(1), 0);
}

TEST_F(OrdinaryNetwork, LinkOnAnOrdinaryNetworkIsNotLinkLocal) {
  // On the ordinary network the host's own address and the /24 broadcast are taken instead, and
  // IsLinkLocal is false.
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->localAddress(), host());
  EXPECT_EQ(link->broadcastAddress(), Ip(198, 51, 100, 255));
  EXPECT_FALSE(link->IsLinkLocal());
}

// --- Send and Receive -------------------------------------------------------------------

TEST_F(DirectCable, SendPutsTheAddressesAndLengthIntoTheDatagram) {
  // A peer with no script only records what it hears. This test checks the bytes sent, not any
  // reply.
  CraftedPeer peer(pair(), 0, nullptr);
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  link->SetDestinationAddress(instrument());
  link->SetSourceAddress(Ip(169, 254, 77, 88));
  const Bytes big(512, 0x5C);
  const std::uint8_t one = 0x42;
  EXPECT_EQ(link->Send(big.data(), 513), ilink::kOutMessageSize);
  EXPECT_EQ(link->Send(nullptr, 0), ilink::kCannotSendMessage);
  EXPECT_EQ(link->Send(big.data(), 512), 0);
  // A zero length with a valid pointer is accepted and sends a header with no payload; see
  // heard[1].
  EXPECT_EQ(link->Send(&one, 0), 0);
  // Waits for both datagrams that should arrive. The exact count on the next line then shows that
  // no third one, from a refused call, arrived.
  testwait::WaitUntil([&] { return peer.heard().size() >= 2; });
  const auto heard = peer.heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].from, host());
  EXPECT_EQ(heard[0].bytes.size(), 524u);
  Bytes expected = Zu(instrument(), Ip(169, 254, 77, 88), big);
  EXPECT_EQ(heard[0].bytes, expected);
  EXPECT_EQ(heard[1].bytes, Zu(instrument(), Ip(169, 254, 77, 88), {}));
}

TEST_F(DirectCable, ReplyLongerThanTheCapacity) {
  // The peer answers every request with 3 payload bytes, one more than the first two calls allow.
  CraftedPeer peer(pair(), 0, AnswerWith({{0x07, 0x08, 0x09}}, instrument()));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  link->SetDestinationAddress(instrument());
  const std::uint8_t request = 0x00;
  // 0xEE marks bytes the link must leave untouched when it refuses to copy.
  std::uint8_t reply[2] = {0xEE, 0xEE};
  std::uint32_t length = 0;
  // With a buffer: -4, the length tells the size, nothing is copied.
  EXPECT_EQ(link->Transact(&request, 1, reply, &length, 2), ilink::kCannotReadResponse);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(reply[0], 0xEE);
  // Without a buffer: 0 and the length.
  EXPECT_EQ(link->Transact(&request, 1, nullptr, &length, 2), 0);
  EXPECT_EQ(length, 3u);
  // Fits: copied.
  std::uint8_t roomy[3] = {};
  EXPECT_EQ(link->Transact(&request, 1, roomy, &length, 3), 0);
  EXPECT_EQ(Bytes(roomy, roomy + 3), (Bytes{0x07, 0x08, 0x09}));
}

TEST_F(DirectCable, ReceiveWithNullReplyLengthFailsAtOnce) {
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  const std::uint32_t start = platform::TickCount();
  // A null length pointer is refused before any wait. The 500 ms bound is well under the 1000 ms
  // reply window that a real wait would take.
  EXPECT_EQ(link->Receive(nullptr, nullptr, 0), ilink::kCannotReadResponse);
  EXPECT_LT(Since(start), 500u);
}

TEST_F(DirectCable, StrayDatagramDiscardsTheReplyStoredBehindIt) {
  // One datagram: stray bytes with a well-formed reply behind them. Boundaries are not
  // kept, so the reply goes with the stray front.
  Bytes stray = {'N', 'O', 'T', ' ', 'A', ' ', 'Z', 'U', ' ', 'H', 'D', 'R'};
  // The embedded reply is itself well formed, so only the stray prefix makes the datagram bad. The
  // whole datagram is dropped, the good reply with it.
  const Bytes reply = Zu(Ip(169, 254, 10, 1), Ip(169, 254, 10, 2), {0x00, 0x00});
  stray.insert(stray.end(), reply.begin(), reply.end());
  CraftedPeer peer(pair(), 0, AnswerRaw({{stray}}));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  link->SetDestinationAddress(instrument());
  const std::uint8_t request = 0x00;
  std::uint32_t length = 0;
  const std::uint32_t start = platform::TickCount();
  EXPECT_EQ(link->Transact(&request, 1, nullptr, &length, 16), ilink::kCannotReadResponse);
  // Nothing else arrives, so Transact fails only after waiting out its full reply window of at
  // least 1000 ms.
  EXPECT_GE(Since(start), 1000u);
}

struct MalformedCase {
  const char* name;
  Bytes datagram;
};

class DirectCableMalformed : public DirectCable, public testing::WithParamInterface<MalformedCase> {};

TEST_P(DirectCableMalformed, IsDiscardedAndALaterReplyStillArrives) {
  const Bytes good = Zu(Ip(169, 254, 10, 1), Ip(169, 254, 10, 2), {0x00, 0x00});
  // The malformed datagram comes at once and the good reply 200 ms later. Success shows the first
  // was dropped and reading went on inside the same reply window.
  CraftedPeer peer(pair(), 0, AnswerRaw({{GetParam().datagram}, {good, 200}}));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  link->SetDestinationAddress(instrument());
  const std::uint8_t request = 0x00;
  std::uint8_t reply[2] = {0xEE, 0xEE};
  std::uint32_t length = 0;
  EXPECT_EQ(link->Transact(&request, 1, reply, &length, 2), 0);
  EXPECT_EQ(length, 2u);
  // The second byte changed from 0xEE to 0x00, proving the good reply was copied in.
  EXPECT_EQ(reply[1], 0x00);
}

// The header claims 600 and 600 bytes really follow, 612 in all. Only the claim above 512 makes it
// malformed, unlike the case where nothing follows a claim of 0xFFFF.
Bytes LongLengthField() {
  Bytes d = RawHeader(Ip(169, 254, 10, 1), 600);
  d.resize(12 + 600, 0x11);
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DirectCableMalformed,
    testing::Values(MalformedCase{"NotStartingWithZU", Bytes(40, 'x')},
                    MalformedCase{"LengthFieldOver512", LongLengthField()},
                    MalformedCase{"HeaderAloneClaimingTooMuch", RawHeader(Ip(169, 254, 10, 1), 0xFFFF)}),
    [](const testing::TestParamInfo<MalformedCase>& param) { return std::string(param.param.name); });

// --- Discover ---------------------------------------------------------------------------

TEST_F(DirectCable, DiscoverDropsItsOwnBroadcastAndStoresTheFourFields) {
  const std::string longName(64, 'L');  // fills its field without a NUL: 63 are kept
  CraftedPeer peer(pair(), 0,
                   AnswerWith({DiscoverReply("qx1-lab", Ip(169, 254, 10, 2), longName, "bench-pc")},
                              Ip(169, 254, 10, 2)));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  // The host hears its own broadcast before the reply; were it not dropped, it would be
  // taken for a 1-byte reply and Discover would fail.
  ASSERT_TRUE(link->Discover());
  // A 64-byte name fills its field with no terminator, so the link keeps 63 of them.
  EXPECT_EQ(std::string(link->instrumentName()), std::string(63, 'L'));
  EXPECT_STREQ(link->instrumentHostName(), "qx1-lab");
  EXPECT_EQ(link->instrumentAddress(), Ip(169, 254, 10, 2));
  EXPECT_STREQ(link->pairedHostName(), "bench-pc");

  const auto heard = peer.heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].from, host());
  EXPECT_EQ(heard[0].bytes, Zu(Ip(169, 254, 255, 255), Ip(169, 254, 10, 1), {0x01}));
}

TEST_F(DirectCable, DiscoverWithoutAnInstrumentFailsAfterTheReplyDeadline) {
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  const std::uint32_t start = platform::TickCount();
  EXPECT_FALSE(link->Discover());
  const std::uint32_t elapsed = Since(start);
  // With nobody answering, Discover waits its full 1000 ms. It must still end well inside the
  // per-exchange limit.
  EXPECT_GE(elapsed, 1000u);
  EXPECT_LT(elapsed, ToMs(testing_limits::kExchange));
  // A failed Discover leaves the instrument fields unset: a null name and address 0.
  EXPECT_EQ(link->instrumentName(), nullptr);
  EXPECT_EQ(link->instrumentAddress(), 0u);
}

TEST_F(DirectCable, DiscoverRejectsRepliesOfTheWrongSizeOrType) {
  const std::uint32_t from = Ip(169, 254, 10, 2);
  // A correctly built reply whose first byte, the reply type, is overwritten with 0x03. The other
  // two cases keep the type but force the size to 202 or 204 bytes.
  Bytes wrongType = DiscoverReply("h", from, "n", "p");
  wrongType[0] = 0x03;
  for (const Bytes& reply :
       {DiscoverReply("h", from, "n", "p", 202), DiscoverReply("h", from, "n", "p", 204), wrongType}) {
    // Each case gets a fresh peer and link, so one rejected reply cannot leave fields set for the
    // next.
    CraftedPeer peer(pair(), 0, AnswerWith({reply}, from));
    ASSERT_TRUE(peer.ok());
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->Discover()) << "reply of " << reply.size() << " bytes";
    EXPECT_EQ(link->instrumentName(), nullptr);
  }
}

// --- Probe ------------------------------------------------------------------------------

class DirectCableProbe : public DirectCable {
 protected:
  void SetUp() override {
    DirectCable::SetUp();
    // A skipped or failed base setup returns before the identity is built, and TearDown's reset is
    // then harmless.
    if (IsSkipped() || HasFatalFailure()) return;
    // The IdentityLink carries the name QX1 and the instrument's address, the two values Probe
    // reads. It is built after the base setup so its scan sees the host namespace.
    identity_ = std::make_unique<IdentityLink>();  // scans the host namespace
    identity_->SetInstrumentName("QX1");
    identity_->SetInstrumentAddress(instrument());
  }
  void TearDown() override {
    // Releases the identity link before the base fixture tears down the network it was built on.
    identity_.reset();
    DirectCable::TearDown();
  }
  std::unique_ptr<IdentityLink> identity_;
};

TEST_F(DirectCableProbe, AnsweredForThisHost) {
  // Here the peer is bound to the instrument's own address, because Probe sends to that address,
  // not to the broadcast.
  CraftedPeer peer(pair(), instrument(), AnswerWith({{0x00, 0x00}}, instrument()));
  ASSERT_TRUE(peer.ok());
  EXPECT_TRUE(ilink::Probe(*identity_));
  const auto heard = peer.heard();
  ASSERT_EQ(heard.size(), 1u);
  // The probe payload is the kProbe request carrying the instrument name and this host's name,
  // sent unicast from host() to the instrument.
  const Bytes payload = testwire::NameRequest(zu::kProbe, "QX1", identity_->localHostName());
  EXPECT_EQ(heard[0].bytes, Zu(instrument(), host(), payload));
}

TEST_F(DirectCableProbe, FailsOnAnyOtherAnswerOrNone) {
  struct Case {
    const char* what;
    std::vector<Bytes> replies;
  };
  // Every case here fails. Only the two-byte reply with status 0, used in AnsweredForThisHost,
  // passes.
  const Case cases[] = {
      {"status 1", {{0x00, 0x01}}},
      {"one byte, no status", {{0x00}}},
      {"three bytes", {{0x00, 0x00, 0x00}}},
      {"no answer", {}},
  };
  for (const Case& c : cases) {
    CraftedPeer peer(pair(), instrument(), AnswerWith(c.replies, instrument()));
    ASSERT_TRUE(peer.ok());
    EXPECT_FALSE(ilink::Probe(*identity_)) << c.what;
  }
}

TEST_F(DirectCableProbe, AcceptsTheReplyOnlyFromTheProbedAddress) {
  // A second address in the instrument namespace lets a peer answer from a sender other than the
  // probed instrument.
  ASSERT_TRUE(pair().AddInstrumentAddress("169.254.10.3/16"));
  const std::uint32_t other = Ip(169, 254, 10, 3);
  // Another sender says "no" first; the probed instrument says "yes" a moment later.
  {
    // The refusal from the other address comes first, and the "yes" from the probed address comes
    // 150 ms later. Success shows the refusal was ignored, not taken as the answer.
    CraftedPeer peer(pair(), instrument(),
                     AnswerRaw({{Zu(host(), other, {0x00, 0x01}), 0, true},
                                {Zu(host(), instrument(), {0x00, 0x00}), 150, false}}),
                     other);
    ASSERT_TRUE(peer.ok());
    EXPECT_TRUE(ilink::Probe(*identity_));
  }
  // Only the other sender says "yes": no answer from the probed instrument.
  {
    // A "yes" from the wrong address alone is not enough, so Probe waits out its window and fails.
    CraftedPeer peer(pair(), instrument(), AnswerRaw({{Zu(host(), other, {0x00, 0x00}), 0, true}}), other);
    ASSERT_TRUE(peer.ok());
    EXPECT_FALSE(ilink::Probe(*identity_));
  }
}

TEST_F(DirectCableProbe, AddressZeroSendsNothing) {
  CraftedPeer peer(pair(), 0, AnswerWith({{0x00, 0x00}}, instrument()));
  ASSERT_TRUE(peer.ok());
  // Address 0 makes Probe fail at once: under 500 ms and with nothing heard by the peer.
  identity_->SetInstrumentAddress(0);
  const std::uint32_t start = platform::TickCount();
  EXPECT_FALSE(ilink::Probe(*identity_));
  EXPECT_LT(Since(start), 500u);
  EXPECT_TRUE(peer.heard().empty());
}

// --- LocateByName -----------------------------------------------------------------------

class OrdinaryNetworkLocate : public OrdinaryNetwork {
 protected:
  void SetUp() override {
    OrdinaryNetwork::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // XDG_CONFIG_HOME points at a fresh directory, so each test reads and writes a settings store
    // of its own.
    config_ = std::make_unique<testnet::TempDir>();
    env_ = std::make_unique<testnet::ScopedEnv>("XDG_CONFIG_HOME", config_->path().string());
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(u"QX1")));
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentHostNameValue,
                                             platform::StringValue(u"qx1-lab")));
    // The stored address is kOldAddress. Each test checks whether a search replaced it or left it
    // alone.
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(kOldAddress)));
  }
  void TearDown() override {
    // The variable is restored before the directory it points to is removed.
    env_.reset();
    config_.reset();
    OrdinaryNetwork::TearDown();
  }
  // The address the store holds now.
  static std::uint32_t StoredAddress() {
    // A fresh IdentityLink reads the store, so the result shows what was written rather than the
    // state of the link under test.
    IdentityLink reader;
    ilink::ReadInstrumentSettings(reader);
    return reader.instrumentAddress();
  }

  static constexpr std::uint32_t kOldAddress = Ip(198, 51, 100, 99);
  std::unique_ptr<testnet::TempDir> config_;
  std::unique_ptr<testnet::ScopedEnv> env_;
};

TEST_F(OrdinaryNetworkLocate, FoundStoresTheNewAddress) {
  // A "found" reply is six bytes: the type, status 0, and then the found address in network order
  // at bytes 2 to 5.
  Bytes found = {zu::kLocateByName, 0x00, 0, 0, 0, 0};
  zu::WriteNetworkOrder(instrument(), &found[2]);
  CraftedPeer peer(pair(), 0, AnswerWith({found}, instrument()));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(ilink::LocateByName(*link));
  EXPECT_EQ(link->instrumentAddress(), instrument());
  EXPECT_STREQ(link->instrumentName(), "QX1");  // loaded from the store
  EXPECT_EQ(StoredAddress(), instrument());

  const auto heard = peer.heard();
  ASSERT_EQ(heard.size(), 1u);
  const Bytes payload = testwire::NameRequest(zu::kLocateByName, "QX1", link->localHostName());
  // The search is broadcast to the /24 broadcast address from the host, with the stored name and
  // this host's name in its payload.
  EXPECT_EQ(heard[0].bytes, Zu(Ip(198, 51, 100, 255), host(), payload));
}

TEST_F(OrdinaryNetworkLocate, NotFoundLeavesTheStoreAlone) {
  Bytes notFound = {zu::kLocateByName, 0x01, 0, 0, 0, 0};
  zu::WriteNetworkOrder(instrument(), &notFound[2]);
  Bytes wrongType = {0x05, 0x00, 0, 0, 0, 0};
  zu::WriteNetworkOrder(instrument(), &wrongType[2]);
  Bytes tooShort = {zu::kLocateByName, 0x00, 198, 51, 100};
  // The four failures: status 1, a wrong type 0x05, a five-byte reply, and no reply at all, which
  // the empty Bytes stands for.
  for (const Bytes& reply : {notFound, wrongType, tooShort, Bytes{}}) {
    CraftedPeer peer(pair(), 0,
                     AnswerWith(reply.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{reply},
                                instrument()));
    ASSERT_TRUE(peer.ok());
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(ilink::LocateByName(*link)) << "reply of " << reply.size() << " bytes";
    // Each failure leaves both the loaded address and the stored one at kOldAddress.
    EXPECT_EQ(link->instrumentAddress(), kOldAddress);  // as loaded, not replaced
    EXPECT_EQ(StoredAddress(), kOldAddress);
  }
}

// --- a host without a wired adapter -------------------------------------------------------

class NoWiredAdapter : public OrdinaryNetwork {
 protected:
  void SetUp() override {
    OrdinaryNetwork::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Take the host's address away: the veth no longer qualifies.
    ASSERT_TRUE(testnet::RunProgram(
        {"ip", "-n", pair().hostNamespace(), "addr", "flush", "dev", pair().hostInterface()}));
  }
  // The suite's pair goes with the suite, so the address is not put back.
};

TEST_F(NoWiredAdapter, SearchesFailWithoutSendingAnything) {
  // A temporary config of its own, so this test does not use the store of any other.
  testnet::TempDir config;
  testnet::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  CraftedPeer peer(pair(), 0, AnswerWith({{zu::kLocateByName, 0, 198, 51, 100, 2}}, instrument()));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->broadcastAddress(), 0u);
  EXPECT_EQ(link->wiredAdapterCount(), 0);
  const std::uint32_t start = platform::TickCount();
  // With no broadcast address both searches fail at once. The peer hears nothing and the whole run
  // takes under 500 ms.
  EXPECT_FALSE(ilink::LocateByName(*link));
  EXPECT_FALSE(link->Discover());
  EXPECT_LT(Since(start), 500u);
  EXPECT_TRUE(peer.heard().empty());
}

// --- the port held by another program ---------------------------------------------------

TEST_F(DirectCable, PortHeldThroughAllBindAttemptsFailsEveryExchange) {
  platform::SocketStatus status;
  platform::Socket holder = platform::Socket::OpenUdp(&status);
  ASSERT_TRUE(holder.valid());
  // Binding the link's port on address 0 holds it against every bind the link attempts.
  ASSERT_TRUE(holder.Bind(0, zu::kPort).ok());

  // Destroyed during its bind pauses: it returns at once, not after the ~3 s of attempts.
  {
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    // The pause lets the link's thread reach its bind attempts before the link is destroyed.
    platform::SleepMs(100);
    const std::uint32_t start = platform::TickCount();
    link.reset();
    EXPECT_LT(Since(start), 500u);
  }

  CraftedPeer peer(pair(), 0, AnswerWith({{0x00, 0x00}}, instrument()));
  ASSERT_TRUE(peer.ok());
  // The count is taken after the peer is created, so the peer's socket is already included. One
  // more socket later means the link holds only its turn.
  const int socketsBefore = OpenSockets();
  // The pauses run on a manual clock: they take no real time and add up exactly.
  testclock::ManualClock clock(1000);
  auto link = ilink::CreateUdpLink(clock);
  ASSERT_NE(link, nullptr);
  // 7 attempts with 6 pauses of 500 ms between them; then the thread gives up and closes
  // its socket (opened before the first attempt). The link's turn at the port (a socket
  // of its own) stays until the link goes.
  ASSERT_TRUE(testwait::WaitUntil([&] { return clock.waits() == 6 && OpenSockets() == socketsBefore + 1; }));
  EXPECT_TRUE(link->portInUse());
  // The manual clock started at 1000 and six pauses of 500 ms add exactly 3000.
  EXPECT_EQ(clock.Now(), 1000u + 6 * 500u);
  holder.Close();  // too late: the link does not try again
  link->SetDestinationAddress(instrument());
  const std::uint8_t request = 0x00;
  std::uint32_t length = 0;
  const std::uint32_t sent = clock.Now();
  // With no bound socket, Send waits 1000 ms on the manual clock and fails. Transact passes the
  // send failure back rather than trying to read.
  EXPECT_EQ(link->Transact(&request, 1, nullptr, &length, 2), ilink::kCannotSendMessage);
  EXPECT_GE(platform::ElapsedMs(sent, clock.Now()), 1000u) << "Send waited its 1000 ms";
  EXPECT_FALSE(link->Discover());
  // Neither the Transact nor the Discover reached the peer.
  EXPECT_TRUE(peer.heard().empty());
  const std::uint32_t start = platform::TickCount();
  link.reset();
  EXPECT_LT(Since(start), 500u);
}

TEST_F(DirectCable, PortFreedDuringTheBindAttemptsIsTaken) {
  platform::SocketStatus status;
  platform::Socket holder = platform::Socket::OpenUdp(&status);
  ASSERT_TRUE(holder.valid());
  ASSERT_TRUE(holder.Bind(0, zu::kPort).ok());
  CraftedPeer peer(pair(), 0, AnswerWith({{0x00, 0x00}}, instrument()));
  ASSERT_TRUE(peer.ok());
  // The test lets each 500 ms pause end: two with the port held, and the holder lets go
  // during the third, so that the attempt after it takes the port.
  testclock::SteppedClock clock;
  auto link = ilink::CreateUdpLink(clock);
  ASSERT_NE(link, nullptr);
  for (int pause = 1; pause <= 3; ++pause) {
    // Each step waits until the link's thread is blocked in this pause, so the advance ends that
    // pause and not a later one.
    ASSERT_TRUE(testwait::WaitUntil([&] { return clock.pauses() == pause && clock.blocked() == 1; }))
        << "pause " << pause;
    // The port is freed before the third pause ends, so the fourth attempt binds.
    if (pause == 3) holder.Close();
    clock.Advance(500);
  }
  link->SetDestinationAddress(instrument());
  const std::uint8_t request = 0x00;
  std::uint8_t reply[2] = {};
  std::uint32_t length = 0;
  // A successful exchange shows the link took the port after the holder let go.
  EXPECT_EQ(link->Transact(&request, 1, reply, &length, 2), 0);
  EXPECT_EQ(length, 2u);
}

// --- against the simulator ---------------------------------------------------------------

std::string ThisHostName() {
  std::string name;
  // This host's name, passed to the simulator as its paired host in the first Probe case below.
  platform::HostName(&name);
  return name;
}

TEST_F(DirectCable, DiscoverFindsTheSimulator) {
  std::string error;
  auto sim = testnet::StartSimulator(pair(),
                                     {"--name", "QX7", "--host-name", "qx7-lab", "--paired-host", "bench-pc"},
                                     {}, &error);
  ASSERT_NE(sim, nullptr) << error;
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  // The simulator answers Discover with the name, host name and paired host it was started with,
  // and with the instrument namespace's address.
  ASSERT_TRUE(link->Discover());
  EXPECT_STREQ(link->instrumentName(), "QX7");
  EXPECT_STREQ(link->instrumentHostName(), "qx7-lab");
  EXPECT_EQ(link->instrumentAddress(), instrument());
  EXPECT_STREQ(link->pairedHostName(), "bench-pc");
}

TEST_F(DirectCable, ProbeAgainstTheSimulatorChecksNameAndPairedHost) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool answers;
  };
  // Probe succeeds only when the simulator has both the name QX1 and this host as its paired host.
  // A wrong name or another paired host gets no answer.
  const Case cases[] = {
      {"paired with this host", {"--name", "QX1", "--paired-host", ThisHostName()}, true},
      {"paired with another host", {"--name", "QX1", "--paired-host", "other-pc"}, false},
      {"another instrument name", {"--name", "QX2"}, false},
  };
  for (const Case& c : cases) {
    std::string error;
    auto sim = testnet::StartSimulator(pair(), c.args, {}, &error);
    ASSERT_NE(sim, nullptr) << error;
    IdentityLink identity;
    identity.SetInstrumentName("QX1");
    identity.SetInstrumentAddress(instrument());
    // Each case starts its own simulator and a fresh IdentityLink, so the cases do not share
    // state.
    EXPECT_EQ(ilink::Probe(identity), c.answers) << c.what;
  }
}

TEST_F(OrdinaryNetworkLocate, LocateByNameFindsTheSimulatorAndRemembersIt) {
  std::string error;
  auto sim = testnet::StartSimulator(pair(), {"--name", "QX1"}, {}, &error);
  ASSERT_NE(sim, nullptr) << error;
  {
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    // The search finds the simulator by the stored name QX1 and writes its address to the store.
    ASSERT_TRUE(ilink::LocateByName(*link));
    EXPECT_EQ(link->instrumentAddress(), instrument());
    EXPECT_EQ(StoredAddress(), instrument());
  }
  // The store names another instrument: the simulator says "not found".
  ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                           platform::StringValue(u"QX9")));
  ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                           platform::DwordValue(kOldAddress)));
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  // The simulator is named QX1, so a search for QX9 fails.
  EXPECT_FALSE(ilink::LocateByName(*link));
  EXPECT_EQ(StoredAddress(), kOldAddress);
}

}  // namespace
