/*
 * Checks how the simulator answers discovery datagrams: which destinations it accepts, which
 * requests it answers, and the bytes of each reply. The fixture builds requests with the zu codec
 * as if sent from kHost, passes each whole buffer to AnswerDatagram with its config and faults,
 * and decodes the reply with the same codec. A DiscoveryAnswer carries the kind of request seen
 * and the reply bytes with their length, and for ignored input a reason in why.
 * AcceptedDestinations, which builds the address list the fixture accepts, is also tested on its
 * own.
 */
#include "sim/discovery.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "link/wire/zu_codec.h"

namespace ardo_sim {
namespace {
namespace zu = ilink::zu;

constexpr std::uint32_t kInstrument = 0xC6336402;  // 198.51.100.2
constexpr std::uint32_t kHost = 0xC6336401;        // 198.51.100.1
// The broadcast of the instrument's /24 subnet, from the 0xFFFFFF00 mask given below.
constexpr std::uint32_t kSubnetBroadcast = 0xC63364FF;

class DiscoveryTest : public ::testing::Test {
 protected:
  // The instrument accepts its own address, the all-ones broadcast and the broadcast of its one
  // /24 subnet. The probe test changes paired_host and probe_ignores_host per case.
  DiscoveryTest() {
    config_.identity.name = "QX1";
    config_.identity.host_name = "qx1-lab";
    config_.identity.paired_host = "desk-7";
    config_.address = kInstrument;
    config_.accepted_destinations = AcceptedDestinations(kInstrument, {kInstrument}, {0xFFFFFF00});
  }

  // Wraps a payload in a header addressed to destination and sent from kHost. The buffer is sized
  // for the full result and then shrunk to the count the encoder returns.
  std::vector<std::uint8_t> Datagram(std::uint32_t destination, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> out(zu::kHeaderSize + payload.size());
    out.resize(zu::EncodeDatagram(destination, kHost, payload.data(), payload.size(), out.data()));
    return out;
  }
  // Name requests are encoded into a fixed-size payload and sent to the subnet broadcast.
  std::vector<std::uint8_t> NameRequest(std::uint8_t type, const char* name, const char* host) {
    std::vector<std::uint8_t> payload(zu::kNameRequestSize);
    zu::EncodeNameRequest(type, name, host, payload.data());
    return Datagram(kSubnetBroadcast, payload);
  }
  // Uses the fixture's current config and faults, so a test may change either between calls.
  DiscoveryAnswer Answer(const std::vector<std::uint8_t>& datagram) {
    return AnswerDatagram(config_, faults_, datagram.data(), datagram.size());
  }
  // The reply's header fields and payload.
  static zu::DatagramHeader HeaderOf(const DiscoveryAnswer& a) {
    // ExtractDatagram works on a full-size buffer it may change, so the reply is copied first.
    // count must fall to 0, meaning the reply is exactly one datagram with nothing left over.
    std::array<std::uint8_t, zu::kMaxDatagram> copy{};
    std::copy(a.datagram.begin(), a.datagram.begin() + static_cast<long>(a.length), copy.begin());
    std::uint32_t count = static_cast<std::uint32_t>(a.length);
    std::array<std::uint8_t, zu::kMaxDatagram> out{};
    zu::DatagramHeader header;
    EXPECT_EQ(zu::ExtractDatagram(copy.data(), &count, out.data(), &header), zu::ExtractResult::kDatagram);
    EXPECT_EQ(count, 0u);
    return header;
  }
  // The payload starts right after the fixed header.
  static const std::uint8_t* PayloadOf(const DiscoveryAnswer& a) { return a.datagram.data() + zu::kHeaderSize; }

  DiscoveryConfig config_;
  Faults faults_;
};

// Payload layout: type 0x02 at 0, the host name field at 1, the address at 65 to 68, the
// instrument name at 71 and the paired host at 135. The reply is sent back to the request's
// source.
TEST_F(DiscoveryTest, DiscoverReplyCarriesTheFourFieldsAtTheirOffsets) {
  const DiscoveryAnswer a = Answer(Datagram(0xFFFFFFFF, {zu::kDiscoverRequest}));
  ASSERT_EQ(a.kind, DiscoveryKind::kDiscover);
  ASSERT_EQ(a.length, zu::kHeaderSize + zu::kDiscoverReplySize);
  const zu::DatagramHeader header = HeaderOf(a);
  EXPECT_EQ(header.destination, kHost) << "the requester's source field";
  EXPECT_EQ(header.source, kInstrument);
  EXPECT_EQ(header.length, 203);
  const std::uint8_t* p = PayloadOf(a);
  EXPECT_EQ(p[0], 0x02);
  EXPECT_EQ(zu::NameFromField(p + 1), "qx1-lab");
  EXPECT_EQ(p[65], 198);  // network order: first dotted component first
  EXPECT_EQ(p[66], 51);
  EXPECT_EQ(p[67], 100);
  EXPECT_EQ(p[68], 2);
  EXPECT_EQ(zu::NameFromField(p + 71), "QX1");
  EXPECT_EQ(zu::NameFromField(p + 135), "desk-7");
}

// An empty paired host leaves its whole 64-byte field, bytes 135 to 198, zero.
TEST_F(DiscoveryTest, NoPairedHostLeavesItsFieldZero) {
  config_.identity.paired_host.clear();
  const DiscoveryAnswer a = Answer(Datagram(kSubnetBroadcast, {zu::kDiscoverRequest}));
  ASSERT_EQ(a.kind, DiscoveryKind::kDiscover);
  const std::uint8_t* p = PayloadOf(a);
  for (std::size_t i = 135; i < 199; ++i) EXPECT_EQ(p[i], 0) << i;
}

// The six-byte reply holds type 0x04, a status byte (0 found, 1 not found) and the address in
// network order. It is sent even when the name differs. Matching is exact and case sensitive, so
// qx1, a trailing space and the empty name all get status 1.
TEST_F(DiscoveryTest, LocateByNameFindsOnlyItsOwnName) {
  const DiscoveryAnswer found = Answer(NameRequest(zu::kLocateByName, "QX1", "some-host"));
  ASSERT_EQ(found.kind, DiscoveryKind::kLocate);
  ASSERT_EQ(found.length, zu::kHeaderSize + 6);
  const std::uint8_t* p = PayloadOf(found);
  EXPECT_EQ(p[0], 0x04);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(zu::ReadNetworkOrder(p + 2), kInstrument);
  EXPECT_EQ(found.requested_host, "some-host");

  for (const char* other : {"QX2", "qx1", "QX1 ", ""}) {
    const DiscoveryAnswer a = Answer(NameRequest(zu::kLocateByName, other, "some-host"));
    ASSERT_EQ(a.kind, DiscoveryKind::kLocate) << other;
    EXPECT_EQ(PayloadOf(a)[1], 1) << other;
  }
}

// Status 0 needs the name to match and then one of: no paired host, a host equal to the paired
// one, or probe_ignores_host. A wrong name gives 1 even when the host is ignored. Probes go
// straight to the instrument's address and get a two-byte reply.
TEST_F(DiscoveryTest, ProbeAnswersForTheNameAndThePairedHost) {
  struct Case {
    const char* paired;
    const char* name;
    const char* host;
    bool ignore_host;
    std::uint8_t status;
  } cases[] = {
      {"desk-7", "QX1", "desk-7", false, 0}, {"desk-7", "QX1", "other", false, 1},
      {"desk-7", "QX1", "other", true, 0},   {"", "QX1", "anyone", false, 0},
      {"", "QX9", "anyone", false, 1},       {"desk-7", "QX9", "desk-7", true, 1},
  };
  for (const Case& c : cases) {
    config_.identity.paired_host = c.paired;
    config_.probe_ignores_host = c.ignore_host;
    std::vector<std::uint8_t> payload(zu::kNameRequestSize);
    zu::EncodeNameRequest(zu::kProbe, c.name, c.host, payload.data());
    const DiscoveryAnswer a = Answer(Datagram(kInstrument, payload));
    ASSERT_EQ(a.kind, DiscoveryKind::kProbe);
    ASSERT_EQ(a.length, zu::kHeaderSize + 2);
    EXPECT_EQ(PayloadOf(a)[1], c.status) << c.paired << "/" << c.name << "/" << c.host;
  }
}

TEST_F(DiscoveryTest, DatagramsNotMeantForThisInstrumentAreIgnored) {
  std::vector<std::uint8_t> name_request(zu::kNameRequestSize);
  zu::EncodeNameRequest(zu::kLocateByName, "QX1", "h", name_request.data());
  // Replies are recognised by their type and size and are not answered. In the raw cases, the two
  // bytes after 'ZU' and eight address bytes hold the length, low byte first: 5,0 is 5 and
  // 0x01,0x02 is 513.
  const std::vector<std::vector<std::uint8_t>> ignored = {
      Datagram(0xC6336403, {zu::kDiscoverRequest}),                      // another instrument's address
      Datagram(0xC63365FF, {zu::kDiscoverRequest}),                      // another subnet's broadcast
      Datagram(kSubnetBroadcast, {}),                                    // nothing in it
      Datagram(kSubnetBroadcast, {0x04, 0, 0xC6, 0x33, 0x64, 0x02}),     // a LocateByName reply
      Datagram(kSubnetBroadcast, {0x00, 0x00}),                          // a Probe reply
      Datagram(kSubnetBroadcast, std::vector<std::uint8_t>(203, 0x02)),  // a Discover reply
      {'X', 'U', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},                       // not ZU
      {'Z', 'U', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 5, 0, 1},           // shorter than its length
      {'Z', 'U', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x01, 0x02, 1},     // length 513
  };
  // Every ignored input gives no reply bytes and a non-empty reason in why.
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    const DiscoveryAnswer a = Answer(ignored[i]);
    EXPECT_EQ(a.kind, DiscoveryKind::kIgnored) << i;
    EXPECT_EQ(a.length, 0u) << i;
    EXPECT_FALSE(a.why.empty()) << i;
  }
  // The directed broadcast, the all-ones broadcast and its own address are all accepted.
  for (std::uint32_t to : {kSubnetBroadcast, 0xFFFFFFFFu, kInstrument}) {
    EXPECT_EQ(Answer(Datagram(to, {zu::kDiscoverRequest})).kind, DiscoveryKind::kDiscover);
  }
}

TEST_F(DiscoveryTest, OnlyTheFirstDatagramOfAReceiveCounts) {
  // Two datagrams arrive in one buffer. The reply follows the first, and the 0x55 payload behind
  // it does not change the kind.
  std::vector<std::uint8_t> two = Datagram(kSubnetBroadcast, {zu::kDiscoverRequest});
  const std::vector<std::uint8_t> second = Datagram(kSubnetBroadcast, {0x55});
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(Answer(two).kind, DiscoveryKind::kDiscover);
}

TEST_F(DiscoveryTest, FaultsSilenceOrResizeReplies) {
  // no_reply_to keeps the request's kind but empties the reply. A reply_sizes entry pads the
  // normal 203-byte reply with zeros or cuts it, here to 204 and then 202 bytes.
  faults_.no_reply_to.push_back(*ParseRequestSelector("locate"));
  ReplySizeFault resize;
  resize.request = *ParseRequestSelector("discover");
  resize.bytes = 204;
  faults_.reply_sizes.push_back(resize);

  const DiscoveryAnswer silent = Answer(NameRequest(zu::kLocateByName, "QX1", "h"));
  EXPECT_EQ(silent.kind, DiscoveryKind::kLocate) << "still counted";
  EXPECT_EQ(silent.length, 0u);

  const DiscoveryAnswer longer = Answer(Datagram(kSubnetBroadcast, {zu::kDiscoverRequest}));
  ASSERT_EQ(longer.length, zu::kHeaderSize + 204);
  EXPECT_EQ(PayloadOf(longer)[203], 0);
  EXPECT_EQ(zu::NameFromField(PayloadOf(longer) + 71), "QX1");

  faults_.reply_sizes[0].bytes = 202;
  EXPECT_EQ(Answer(Datagram(kSubnetBroadcast, {zu::kDiscoverRequest})).length, zu::kHeaderSize + 202);
}

TEST(DiscoveryDestinations, OwnAddressesAndBroadcasts) {
  // Each interface address is combined with its mask into a directed broadcast: 0x7F000001 with
  // 0xFF000000 gives 0x7FFFFFFF, and 0xA9FE0A02 with 0xFFFF0000 gives 0xA9FEFFFF. The all-ones
  // broadcast and the own address are added, but 0 and a neighbouring address are not.
  const std::vector<std::uint32_t> accepted = AcceptedDestinations(0xA9FE0A02, {0x7F000001, 0xA9FE0A02},
                                                                   {0xFF000000, 0xFFFF0000});
  auto has = [&](std::uint32_t a) { return std::find(accepted.begin(), accepted.end(), a) != accepted.end(); };
  EXPECT_TRUE(has(0xFFFFFFFF));
  EXPECT_TRUE(has(0xA9FE0A02));
  EXPECT_TRUE(has(0xA9FEFFFF));
  EXPECT_TRUE(has(0x7FFFFFFF));
  EXPECT_FALSE(has(0));
  EXPECT_FALSE(has(0xA9FE0A03));
}

}  // namespace
}  // namespace ardo_sim
