// The UDP link and its three exchanges over real sockets, between a host and an
// instrument namespace joined by a veth pair. The instrument is either a crafted peer (a
// socket on port 23125 in the instrument namespace that answers as each test scripts it,
// also the tool for malformed replies) or ardo-sim.
#include "link/udp_instrument_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/settings_store.h"
#include "link/zu_codec.h"
#include "platform/settings_backend.h"
#include "platform/socket.h"
#include "platform/tick.h"
#include "tests/support/netns.h"
#include "tests/support/test_limits.h"

namespace {

namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;
using ilink::CUDPInstrumentInterface;
using testnet::Cable;
using testnet::NamespacePair;

constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

std::uint32_t ToMs(std::chrono::milliseconds ms) { return static_cast<std::uint32_t>(ms.count()); }

Bytes Zu(std::uint32_t destination, std::uint32_t source, const Bytes& payload) {
  Bytes out(zu::kHeaderSize + payload.size());
  out.resize(zu::EncodeDatagram(destination, source, payload.data(), payload.size(), out.data()));
  return out;
}

// A header that claims any length, whatever follows.
Bytes RawHeader(std::uint32_t destination, std::uint16_t length) {
  Bytes out = Zu(destination, 0, {});
  out[10] = static_cast<std::uint8_t>(length);
  out[11] = static_cast<std::uint8_t>(length >> 8);
  return out;
}

void PutName(Bytes& bytes, std::size_t offset, const std::string& name) {
  std::memcpy(bytes.data() + offset, name.data(), name.size());
}

Bytes DiscoverReply(const std::string& hostName, std::uint32_t address, const std::string& name,
                    const std::string& pairedHost, std::size_t size = zu::kDiscoverReplySize) {
  Bytes reply(zu::kDiscoverReplySize, 0);
  reply[0] = zu::kDiscoverReply;
  PutName(reply, zu::kDiscoverHostNameOffset, hostName);
  zu::WriteNetworkOrder(address, &reply[zu::kDiscoverAddressOffset]);
  PutName(reply, zu::kDiscoverNameOffset, name);
  PutName(reply, zu::kDiscoverPairedHostOffset, pairedHost);
  reply.resize(size, 0);
  return reply;
}

// A datagram that the peer heard.
struct Heard {
  std::uint32_t from = 0;
  Bytes bytes;
};

// A datagram the peer sends in answer, after a pause, to the requester's port 23125.
struct Outgoing {
  Bytes bytes;
  std::uint32_t pauseMs = 0;
  bool fromSecondAddress = false;  // send from the peer's second socket
};

using Script = std::function<std::vector<Outgoing>(const Heard&)>;

// A scripted instrument: a socket bound to port 23125 in the instrument namespace (and
// optionally a second one at another instrument address), answered from a thread of its
// own. Every wait is bounded; the destructor stops and joins the thread.
class CraftedPeer {
 public:
  CraftedPeer(NamespacePair& pair, std::uint32_t bindAddress, Script script,
              std::uint32_t secondAddress = 0)
      : script_(std::move(script)) {
    const bool ran = pair.RunInInstrument([&] {
      platform::SocketStatus status;
      socket_ = platform::Socket::OpenUdp(&status);
      ok_ = socket_.valid() && socket_.SetBroadcast(true).ok() &&
            socket_.Bind(bindAddress, zu::kPort).ok();
      if (ok_ && secondAddress != 0) {
        second_ = platform::Socket::OpenUdp(&status);
        ok_ = second_.valid() && second_.Bind(secondAddress, zu::kPort).ok();
      }
    });
    ok_ = ok_ && ran;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~CraftedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_; }

  std::vector<Heard> heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }

 private:
  void Run() {
    const std::uint32_t start = platform::TickCount();
    std::uint8_t buffer[4096];
    while (!stop_ && platform::ElapsedMs(start, platform::TickCount()) <
                         ToMs(testing_limits::kProcess)) {
      if (!socket_.WaitReadable(20)) continue;
      Heard heard;
      std::size_t received = 0;
      if (!socket_.ReceiveFrom(buffer, sizeof buffer, &received, &heard.from).ok()) continue;
      heard.bytes.assign(buffer, buffer + received);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(heard);
      }
      if (!script_) continue;
      for (const Outgoing& out : script_(heard)) {
        if (out.pauseMs > 0) platform::SleepMs(out.pauseMs);
        platform::Socket& via = out.fromSecondAddress ? second_ : socket_;
        std::size_t sent = 0;
        via.SendTo(out.bytes.data(), out.bytes.size(), heard.from, zu::kPort, &sent);
      }
    }
  }

  Script script_;
  platform::Socket socket_;
  platform::Socket second_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;
  std::thread thread_;
};

// Answers each request from the host with the given payloads, addressed to the requester.
Script AnswerWith(std::vector<Bytes> payloads, std::uint32_t source) {
  return [payloads, source](const Heard& heard) {
    std::vector<Outgoing> out;
    for (const Bytes& p : payloads) out.push_back({Zu(heard.from, source, p)});
    return out;
  };
}

// Answers with raw datagrams, sent as they stand.
Script AnswerRaw(std::vector<Outgoing> datagrams) {
  return [datagrams](const Heard&) { return datagrams; };
}

// A link without sockets of its own, carrying the identity that Probe reads.
class IdentityLink : public ilink::CInstrumentInterface {
 public:
  std::int32_t Connect(int) override { return ilink::kDeviceNotConnected; }
  void Disconnect() override {}
  std::int32_t Receive(std::uint8_t*, std::uint32_t*, std::uint32_t) override {
    return ilink::kCannotReadResponse;
  }
  std::int32_t Send(const std::uint8_t*, std::uint32_t) override {
    return ilink::kCannotSendMessage;
  }
};

std::uint32_t Since(std::uint32_t start) { return platform::ElapsedMs(start, platform::TickCount()); }

// --- fixture ----------------------------------------------------------------------------

// One pair of namespaces per suite; each test runs in the host namespace (the link's
// datagram thread inherits it from the test's thread).
template <Cable kCable>
class OnCable : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::IsRoot()) return;
    pair_ = new NamespacePair(kCable);
  }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    if (!testnet::IsRoot()) GTEST_SKIP() << "needs root to make network namespaces";
    ASSERT_NE(pair_, nullptr);
    ASSERT_TRUE(pair_->ok()) << pair_->error();
    ASSERT_TRUE(pair_->EnterHost());
    entered_ = true;
  }
  void TearDown() override {
    if (entered_) pair_->LeaveHost();
  }

  NamespacePair& pair() { return *pair_; }
  std::uint32_t host() const { return pair_->hostAddress(); }
  std::uint32_t instrument() const { return pair_->instrumentAddress(); }
  std::uint32_t broadcast() const { return pair_->broadcastAddress(); }

  static NamespacePair* pair_;
  bool entered_ = false;
};
template <Cable kCable>
NamespacePair* OnCable<kCable>::pair_ = nullptr;

using DirectCable = OnCable<Cable::kDirect>;
using OrdinaryNetwork = OnCable<Cable::kNetwork>;

// --- identity ---------------------------------------------------------------------------

TEST_F(DirectCable, LinkTakesTheVethAsItsWiredAdapter) {
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->localAddress(), Ip(169, 254, 10, 1));
  EXPECT_EQ(link->broadcastAddress(), Ip(169, 254, 255, 255));
  EXPECT_EQ(link->wiredAdapterCount(), 1);
  EXPECT_TRUE(link->IsLinkLocal());
  EXPECT_EQ(link->Connect(1), 0);
}

TEST_F(OrdinaryNetwork, LinkOnAnOrdinaryNetworkIsNotLinkLocal) {
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->localAddress(), host());
  EXPECT_EQ(link->broadcastAddress(), Ip(198, 51, 100, 255));
  EXPECT_FALSE(link->IsLinkLocal());
}

// --- Send and Receive -------------------------------------------------------------------

TEST_F(DirectCable, SendPutsTheAddressesAndLengthIntoTheDatagram) {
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
  EXPECT_EQ(link->Send(&one, 0), 0);
  const std::uint32_t start = platform::TickCount();
  while (peer.heard().size() < 2 && Since(start) < ToMs(testing_limits::kExchange)) {
    platform::SleepMs(10);
  }
  const auto heard = peer.heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].from, host());
  EXPECT_EQ(heard[0].bytes.size(), 524u);
  Bytes expected = Zu(instrument(), Ip(169, 254, 77, 88), big);
  EXPECT_EQ(heard[0].bytes, expected);
  EXPECT_EQ(heard[1].bytes, Zu(instrument(), Ip(169, 254, 77, 88), {}));
}

TEST_F(DirectCable, ReplyLongerThanTheCapacity) {
  CraftedPeer peer(pair(), 0, AnswerWith({{0x07, 0x08, 0x09}}, instrument()));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  link->SetDestinationAddress(instrument());
  const std::uint8_t request = 0x00;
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
  EXPECT_EQ(link->Receive(nullptr, nullptr, 0), ilink::kCannotReadResponse);
  EXPECT_LT(Since(start), 500u);
}

TEST_F(DirectCable, StrayDatagramDiscardsTheReplyStoredBehindIt) {
  // One datagram: stray bytes with a well-formed reply behind them. Boundaries are not
  // kept, so the reply goes with the stray front.
  Bytes stray = {'N', 'O', 'T', ' ', 'A', ' ', 'Z', 'U', ' ', 'H', 'D', 'R'};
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
  EXPECT_GE(Since(start), 1000u);
}

struct MalformedCase {
  const char* name;
  Bytes datagram;
};

class DirectCableMalformed : public DirectCable,
                             public testing::WithParamInterface<MalformedCase> {};

TEST_P(DirectCableMalformed, IsDiscardedAndALaterReplyStillArrives) {
  const Bytes good = Zu(Ip(169, 254, 10, 1), Ip(169, 254, 10, 2), {0x00, 0x00});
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
  EXPECT_EQ(reply[1], 0x00);
}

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
  EXPECT_GE(elapsed, 1000u);
  EXPECT_LT(elapsed, ToMs(testing_limits::kExchange));
  EXPECT_EQ(link->instrumentName(), nullptr);
  EXPECT_EQ(link->instrumentAddress(), 0u);
}

TEST_F(DirectCable, DiscoverRejectsRepliesOfTheWrongSizeOrType) {
  const std::uint32_t from = Ip(169, 254, 10, 2);
  Bytes wrongType = DiscoverReply("h", from, "n", "p");
  wrongType[0] = 0x03;
  for (const Bytes& reply : {DiscoverReply("h", from, "n", "p", 202),
                             DiscoverReply("h", from, "n", "p", 204), wrongType}) {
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
    if (IsSkipped() || HasFatalFailure()) return;
    identity_ = std::make_unique<IdentityLink>();  // scans the host namespace
    identity_->SetInstrumentName("QX1");
    identity_->SetInstrumentAddress(instrument());
  }
  void TearDown() override {
    identity_.reset();
    DirectCable::TearDown();
  }
  std::unique_ptr<IdentityLink> identity_;
};

TEST_F(DirectCableProbe, AnsweredForThisHost) {
  CraftedPeer peer(pair(), instrument(), AnswerWith({{0x00, 0x00}}, instrument()));
  ASSERT_TRUE(peer.ok());
  EXPECT_TRUE(ilink::Probe(*identity_));
  const auto heard = peer.heard();
  ASSERT_EQ(heard.size(), 1u);
  Bytes payload(zu::kNameRequestSize);
  zu::EncodeNameRequest(zu::kProbe, "QX1", identity_->localHostName(), payload.data());
  EXPECT_EQ(heard[0].bytes, Zu(instrument(), host(), payload));
}

TEST_F(DirectCableProbe, FailsOnAnyOtherAnswerOrNone) {
  struct Case {
    const char* what;
    std::vector<Bytes> replies;
  };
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
  ASSERT_TRUE(pair().AddInstrumentAddress("169.254.10.3/16"));
  const std::uint32_t other = Ip(169, 254, 10, 3);
  // Another sender says "no" first; the probed instrument says "yes" a moment later.
  {
    CraftedPeer peer(pair(), instrument(),
                     AnswerRaw({{Zu(host(), other, {0x00, 0x01}), 0, true},
                                {Zu(host(), instrument(), {0x00, 0x00}), 150, false}}),
                     other);
    ASSERT_TRUE(peer.ok());
    EXPECT_TRUE(ilink::Probe(*identity_));
  }
  // Only the other sender says "yes": no answer from the probed instrument.
  {
    CraftedPeer peer(pair(), instrument(),
                     AnswerRaw({{Zu(host(), other, {0x00, 0x00}), 0, true}}), other);
    ASSERT_TRUE(peer.ok());
    EXPECT_FALSE(ilink::Probe(*identity_));
  }
}

TEST_F(DirectCableProbe, AddressZeroSendsNothing) {
  CraftedPeer peer(pair(), 0, AnswerWith({{0x00, 0x00}}, instrument()));
  ASSERT_TRUE(peer.ok());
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
    config_ = std::make_unique<testnet::TempDir>();
    env_ = std::make_unique<testnet::ScopedEnv>("XDG_CONFIG_HOME", config_->path().string());
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(u"QX1")));
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath,
                                             ilink::kInstrumentHostNameValue,
                                             platform::StringValue(u"qx1-lab")));
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(kOldAddress)));
  }
  void TearDown() override {
    env_.reset();
    config_.reset();
    OrdinaryNetwork::TearDown();
  }
  // The address the store holds now.
  static std::uint32_t StoredAddress() {
    IdentityLink reader;
    ilink::ReadInstrumentSettings(reader);
    return reader.instrumentAddress();
  }

  static constexpr std::uint32_t kOldAddress = Ip(198, 51, 100, 99);
  std::unique_ptr<testnet::TempDir> config_;
  std::unique_ptr<testnet::ScopedEnv> env_;
};

TEST_F(OrdinaryNetworkLocate, FoundStoresTheNewAddress) {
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
  Bytes payload(zu::kNameRequestSize);
  zu::EncodeNameRequest(zu::kLocateByName, "QX1", link->localHostName(), payload.data());
  EXPECT_EQ(heard[0].bytes, Zu(Ip(198, 51, 100, 255), host(), payload));
}

TEST_F(OrdinaryNetworkLocate, NotFoundLeavesTheStoreAlone) {
  Bytes notFound = {zu::kLocateByName, 0x01, 0, 0, 0, 0};
  zu::WriteNetworkOrder(instrument(), &notFound[2]);
  Bytes wrongType = {0x05, 0x00, 0, 0, 0, 0};
  zu::WriteNetworkOrder(instrument(), &wrongType[2]);
  Bytes tooShort = {zu::kLocateByName, 0x00, 198, 51, 100};
  for (const Bytes& reply : {notFound, wrongType, tooShort, Bytes{}}) {
    CraftedPeer peer(pair(), 0, AnswerWith(reply.empty() ? std::vector<Bytes>{}
                                                         : std::vector<Bytes>{reply},
                                           instrument()));
    ASSERT_TRUE(peer.ok());
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(ilink::LocateByName(*link)) << "reply of " << reply.size() << " bytes";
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
  testnet::TempDir config;
  testnet::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  CraftedPeer peer(pair(), 0, AnswerWith({{zu::kLocateByName, 0, 198, 51, 100, 2}}, instrument()));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->broadcastAddress(), 0u);
  EXPECT_EQ(link->wiredAdapterCount(), 0);
  const std::uint32_t start = platform::TickCount();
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
  ASSERT_TRUE(holder.Bind(0, zu::kPort).ok());

  // Destroyed during its bind pauses: it returns at once, not after the ~3 s of attempts.
  {
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    platform::SleepMs(100);
    const std::uint32_t start = platform::TickCount();
    link.reset();
    EXPECT_LT(Since(start), 500u);
  }

  CraftedPeer peer(pair(), 0, AnswerWith({{0x00, 0x00}}, instrument()));
  ASSERT_TRUE(peer.ok());
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  platform::SleepMs(3500);  // 7 attempts, 6 pauses of 500 ms: the thread has given up
  holder.Close();           // too late: the link does not try again
  link->SetDestinationAddress(instrument());
  const std::uint8_t request = 0x00;
  std::uint32_t length = 0;
  std::uint32_t start = platform::TickCount();
  EXPECT_EQ(link->Transact(&request, 1, nullptr, &length, 2), ilink::kCannotSendMessage);
  EXPECT_GE(Since(start), 1000u);
  EXPECT_FALSE(link->Discover());
  EXPECT_TRUE(peer.heard().empty());
  start = platform::TickCount();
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
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
  platform::SleepMs(1200);
  holder.Close();
  platform::SleepMs(700);  // the next attempt, at most 500 ms later, succeeds
  link->SetDestinationAddress(instrument());
  const std::uint8_t request = 0x00;
  std::uint8_t reply[2] = {};
  std::uint32_t length = 0;
  EXPECT_EQ(link->Transact(&request, 1, reply, &length, 2), 0);
  EXPECT_EQ(length, 2u);
}

// --- against the simulator ---------------------------------------------------------------

std::string ThisHostName() {
  std::string name;
  platform::HostName(&name);
  return name;
}

TEST_F(DirectCable, DiscoverFindsTheSimulator) {
  std::string error;
  auto sim = testnet::StartSimulator(
      pair(), {"--name", "QX7", "--host-name", "qx7-lab", "--paired-host", "bench-pc"}, {}, &error);
  ASSERT_NE(sim, nullptr) << error;
  auto link = ilink::CreateUdpLink();
  ASSERT_NE(link, nullptr);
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
  EXPECT_FALSE(ilink::LocateByName(*link));
  EXPECT_EQ(StoredAddress(), kOldAddress);
}

}  // namespace
