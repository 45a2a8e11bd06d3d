/*
 * Checks the link layer's pure helpers and the shared plumbing of CInstrumentInterface, mostly
 * through tables of cases. ScanAdapterList gets lists of adapter records and is judged on how many
 * qualify, which local address it picks and the broadcast it derives. ParseDottedAddress gets
 * edge-case text. FakeLink stands in for the transport, so Transact's order of Send then Receive
 * can be observed, along with its handling of null arguments and failures. The identity setters
 * and the constructor are checked only through the getters that read them back.
 */
#include "link/instrument_interface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/wire/dotted_address.h"

namespace {

using ilink::CInstrumentInterface;
using platform::AdapterRecord;

// Ip puts its first argument in the high byte, so Ip(7, 8, 9, 10) is 0x0708090A; every expected
// address below is written with it.
constexpr auto Ip = ilink::Ipv4Address;

// Every record built here has the Ethernet type, so cases made with it differ only in description,
// address and mask; the other adapter types appear only in OnlyEthernetTypeQualifies.
AdapterRecord Ethernet(std::string description, std::string address, std::string mask) {
  return {platform::kAdapterTypeEthernet, std::move(description), std::move(address), std::move(mask)};
}

// --- the wired-adapter scan -------------------------------------------------------------

struct ScanCase {
  const char* name;
  std::vector<AdapterRecord> adapters;
  // The expected number of qualifying adapters, which can be fewer than the number listed; local
  // is the first qualifying adapter's address, or 0 when none qualifies.
  std::int32_t count;
  std::uint32_t local;
  std::uint32_t broadcast;  // checked only when count > 0
};

class ScanAdapterListTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanAdapterListTest, ChoosesTheFirstQualifyingAdapter) {
  const ScanCase& c = GetParam();
  const ilink::WiredAdapterScan scan = ilink::ScanAdapterList(c.adapters);
  EXPECT_EQ(scan.wiredAdapterCount, c.count);
  EXPECT_EQ(scan.localAddress, c.local);
  // broadcastAssigned must follow whether any adapter qualified, so an empty scan reports no
  // broadcast at all rather than a zero one.
  EXPECT_EQ(scan.broadcastAssigned, c.count > 0);
  if (c.count > 0) {
    EXPECT_EQ(scan.broadcastAddress, c.broadcast);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ScanAdapterListTest,
    testing::Values(ScanCase{"NoAdapter", {}, 0, 0, 0},
                    ScanCase{"WirelessMarkersInAnyCase",
                             {Ethernet("Intel(R) WIRELESS-AC 9560", "10.0.0.5", "255.0.0.0"),
                              Ethernet("Realtek WiFi Adapter", "10.0.0.6", "255.0.0.0"),
                              Ethernet("Qualcomm 802.11ac", "10.0.0.7", "255.0.0.0"),
                              Ethernet("usb wireless stick", "10.0.0.8", "255.0.0.0")},
                             0,
                             0,
                             0},
                    ScanCase{"HyphenatedWiFiIsNotAMarker",
                             {Ethernet("Wi-Fi Direct Virtual Adapter", "10.1.2.3", "255.255.0.0")},
                             1,
                             Ip(10, 1, 2, 3),
                             Ip(10, 1, 255, 255)},
                    ScanCase{"TwoQualifyingTheFirstWins",
                             {Ethernet("eth0", "198.51.100.1", "255.255.255.0"),
                              Ethernet("eth1", "169.254.10.1", "255.255.0.0")},
                             2,
                             Ip(198, 51, 100, 1),
                             Ip(198, 51, 100, 255)},
                    ScanCase{"AllZeroAddressDoesNotQualify",
                             {Ethernet("eth0", "0.0.0.0", "0.0.0.0"),
                              Ethernet("eth1", "169.254.10.1", "255.255.0.0")},
                             1,
                             Ip(169, 254, 10, 1),
                             Ip(169, 254, 255, 255)},
                    ScanCase{"DoubledDotIsSkipped",
                             {Ethernet("eth0", "10..0.1", "255.255.255.0")},
                             1,
                             Ip(10, 0, 1, 0),
                             Ip(10, 0, 1, 255)},
                    ScanCase{"BroadcastFromMask",
                             {Ethernet("eth0", "192.168.1.20", "255.255.255.0")},
                             1,
                             Ip(192, 168, 1, 20),
                             Ip(192, 168, 1, 255)},
                    ScanCase{"OnlyEthernetTypeQualifies",
                             {AdapterRecord{platform::kAdapterTypeLoopback, "lo", "127.0.0.1", "255.0.0.0"},
                              AdapterRecord{platform::kAdapterTypeWireless, "wlan0", "10.0.0.9", "255.0.0.0"},
                              AdapterRecord{platform::kAdapterTypeOther, "tun0", "10.8.0.1", "255.0.0.0"}},
                             0,
                             0,
                             0}),
    [](const testing::TestParamInfo<ScanCase>& param) { return std::string(param.param.name); });

// --- dotted-decimal text ----------------------------------------------------------------

struct DottedCase {
  const char* text;
  std::uint32_t expected;
};

class ParseDottedAddressTest : public testing::TestWithParam<DottedCase> {};

TEST_P(ParseDottedAddressTest, ReadsLikeTokenizerAndAtoi) {
  EXPECT_EQ(ilink::ParseDottedAddress(GetParam().text), GetParam().expected)
      << "text: \"" << GetParam().text << "\"";
}

// In the last case the over-long first part must clamp to the int maximum, whose low byte 0xFF
// lands in the top octet as 0xFF000000.
INSTANTIATE_TEST_SUITE_P(Tables, ParseDottedAddressTest,
                         testing::Values(DottedCase{"192.168.1.20", Ip(192, 168, 1, 20)},
                                         DottedCase{"0.0.0.0", 0}, DottedCase{"", 0}, DottedCase{"...", 0},
                                         DottedCase{"10..0.1", Ip(10, 0, 1, 0)},   // empty parts skipped
                                         DottedCase{".1.2.3.4.", Ip(1, 2, 3, 4)},  // leading/trailing dots
                                         DottedCase{"1.2.3.4.5", Ip(1, 2, 3, 4)},  // at most four parts
                                         DottedCase{"1.2", Ip(1, 2, 0, 0)},        // missing parts are 0
                                         DottedCase{" 7.\t+8.\n9.  10",
                                                    Ip(7, 8, 9, 10)},               // white space, plus sign
                                         DottedCase{"1.2.3.4abc", Ip(1, 2, 3, 4)},  // digits up to a non-digit
                                         DottedCase{"x.2.y.4", Ip(0, 2, 0, 4)},     // no digits gives 0
                                         DottedCase{"256.0.0.1", Ip(0, 0, 0, 1)},   // modulo 2^32
                                         DottedCase{"1.1.1.300", Ip(1, 1, 2, 44)},  // carries into the next
                                         DottedCase{"7.8.-1.0", 0x0707FF00u},       // -1 << 8 wraps
                                         DottedCase{"0.0.0.-1", 0xFFFFFFFFu},
                                         // Out of the int range: saturates instead of undefined behaviour.
                                         DottedCase{"99999999999999999999.0.0.0", 0xFF000000u}));

// A null pointer is read as no text at all and gives 0, the same as the empty string.
TEST(ParseDottedAddress, NullTextIsZero) { EXPECT_EQ(ilink::ParseDottedAddress(nullptr), 0u); }

// --- Transact and the identity setters ---------------------------------------------------

// A link that records the calls Transact makes.
class FakeLink : public CInstrumentInterface {
 public:
  // These stubs only make the class concrete; no test here calls Connect or Disconnect.
  std::int32_t Connect(int) override { return 0; }
  void Disconnect() override {}
  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override {
    ++sends;
    sent.assign(data, data + length);
    return sendResult;
  }
  // Records the buffer, capacity and incoming length that Transact passed, then reports a fixed 5
  // bytes so a test can see Transact hand that length back unchanged.
  std::int32_t Receive(std::uint8_t* reply, std::uint32_t* replyLength, std::uint32_t capacity) override {
    ++receives;
    receivedReply = reply;
    receivedCapacity = capacity;
    lengthSeenByReceive = *replyLength;
    *replyLength = 5;
    return receiveResult;
  }

  int sends = 0;
  int receives = 0;
  std::vector<std::uint8_t> sent;
  std::int32_t sendResult = 0;
  std::int32_t receiveResult = 0;
  // Compared by pointer, to show that Transact passes the caller's own reply buffer through to
  // Receive.
  std::uint8_t* receivedReply = nullptr;
  std::uint32_t receivedCapacity = 0;
  // Starts at 99, not 0, so a test can tell that Transact wrote 0 before Receive read it.
  std::uint32_t lengthSeenByReceive = 99;
};

// Either null pointer must be rejected with kCannotSendMessage before any I/O, which the zero call
// counters confirm.
TEST(Transact, NullReplyLengthOrRequestFailsWithoutSending) {
  FakeLink link;
  const std::uint8_t request[1] = {0x01};
  std::uint8_t reply[4];
  std::uint32_t length = 77;
  EXPECT_EQ(link.Transact(request, 1, reply, nullptr, 4), ilink::kCannotSendMessage);
  EXPECT_EQ(link.Transact(nullptr, 1, reply, &length, 4), ilink::kCannotSendMessage);
  EXPECT_EQ(link.sends, 0);
  EXPECT_EQ(link.receives, 0);
}

// Send's error is returned as is, the length is zeroed and Receive never runs, which is why a null
// reply buffer does no harm here.
TEST(Transact, SendFailureIsReturnedWithTheReplyLengthReset) {
  FakeLink link;
  link.sendResult = ilink::kOutMessageSize;
  const std::uint8_t request[2] = {0x01, 0x02};
  std::uint32_t length = 77;
  EXPECT_EQ(link.Transact(request, 2, nullptr, &length, 4), ilink::kOutMessageSize);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(link.sends, 1);
  EXPECT_EQ(link.receives, 0);
}

TEST(Transact, SendsTheRequestThenReceivesIntoTheCallersBuffer) {
  FakeLink link;
  link.receiveResult = ilink::kCannotReadResponse;
  const std::uint8_t request[3] = {0x04, 0x05, 0x06};
  std::uint8_t reply[8];
  std::uint32_t length = 77;
  // The result is Receive's, so a receive error still surfaces after a successful Send.
  EXPECT_EQ(link.Transact(request, 3, reply, &length, 8), ilink::kCannotReadResponse);
  EXPECT_EQ(link.sent, (std::vector<std::uint8_t>{0x04, 0x05, 0x06}));
  EXPECT_EQ(link.receives, 1);
  EXPECT_EQ(link.receivedReply, reply);
  EXPECT_EQ(link.receivedCapacity, 8u);
  EXPECT_EQ(link.lengthSeenByReceive, 0u);  // reset before Send
  EXPECT_EQ(length, 5u);                    // whatever Receive reported
}

TEST(IdentitySetters, NullLeavesTheFieldEmptyAndEachSetterHasItsOwnField) {
  FakeLink link;
  link.SetInstrumentName("QX1");
  link.SetInstrumentHostName("qx1-lab");
  link.SetPairedHostName("bench-pc");
  link.SetLocalHostName("this-pc");
  EXPECT_STREQ(link.instrumentName(), "QX1");
  EXPECT_STREQ(link.instrumentHostName(), "qx1-lab");
  EXPECT_STREQ(link.pairedHostName(), "bench-pc");
  EXPECT_STREQ(link.localHostName(), "this-pc");
  link.SetInstrumentName(nullptr);
  link.SetPairedHostName("");
  // A null name reads back as nullptr, while an empty one reads back as "", and changing one field
  // leaves the others as they were.
  EXPECT_EQ(link.instrumentName(), nullptr);
  EXPECT_STREQ(link.pairedHostName(), "");  // empty, not none
  EXPECT_STREQ(link.instrumentHostName(), "qx1-lab");
}

TEST(IdentitySetters, KeepAtMost63CharactersAndReadNoFurther) {
  FakeLink link;
  const std::string long_name(80, 'n');
  link.SetInstrumentName(long_name.c_str());
  EXPECT_EQ(std::string(link.instrumentName()), std::string(63, 'n'));
  link.SetInstrumentHostName(std::string(63, 'h').c_str());
  EXPECT_EQ(std::string(link.instrumentHostName()), std::string(63, 'h'));

  // 63 characters with no terminator behind them: AddressSanitizer would catch a read of
  // a 64th byte.
  auto unterminated = std::make_unique<char[]>(63);
  for (int i = 0; i < 63; ++i) unterminated[static_cast<std::size_t>(i)] = 'u';
  // This buffer has no terminator, so it is only read correctly if the setter copies at most 63
  // characters.
  link.SetPairedHostName(unterminated.get());
  EXPECT_EQ(std::string(link.pairedHostName()), std::string(63, 'u'));
}

TEST(InstrumentInterface, ConstructionStoresTheHostNameAndScans) {
  FakeLink link;
  ASSERT_NE(link.localHostName(), nullptr);
  // The constructor fills in the local host name itself, bounded by kMaxNameLength, while the
  // instrument address starts at 0 and the name starts unset.
  EXPECT_LE(std::string(link.localHostName()).size(), ilink::kMaxNameLength);
  EXPECT_EQ(link.instrumentAddress(), 0u);
  EXPECT_EQ(link.instrumentName(), nullptr);
}

}  // namespace
