#include "link/instrument_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/dotted_address.h"
#include "link/zu_codec.h"
#include "tests/support/wire_builders.h"

namespace {

namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;
using ilink::ListAdapter;
using platform::AdapterRecord;

constexpr auto Ip = ilink::Ipv4Address;

// --- the adapters asked -----------------------------------------------------------------

TEST(WiredListAdapters, EveryWiredAdapterInListOrderWithItsBroadcast) {
  const std::vector<AdapterRecord> records = {
      {platform::kAdapterTypeLoopback, "lo", "127.0.0.1", "255.0.0.0"},
      {platform::kAdapterTypeEthernet, "eth0", "198.51.100.1", "255.255.255.0"},
      {platform::kAdapterTypeEthernet, "Intel Wireless-AC", "10.0.0.5", "255.0.0.0"},
      {platform::kAdapterTypeEthernet, "eth1", "0.0.0.0", "0.0.0.0"},
      {platform::kAdapterTypeWireless, "wlan0", "10.0.0.6", "255.0.0.0"},
      {platform::kAdapterTypeEthernet, "Wi-Fi Direct", "169.254.10.1", "255.255.0.0"},
  };
  const std::vector<ListAdapter> adapters = ilink::WiredListAdapters(records);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].description, "eth0");
  EXPECT_EQ(adapters[0].address, Ip(198, 51, 100, 1));
  EXPECT_EQ(adapters[0].broadcastAddress, Ip(198, 51, 100, 255));
  EXPECT_EQ(adapters[1].description, "Wi-Fi Direct");
  EXPECT_EQ(adapters[1].address, Ip(169, 254, 10, 1));
  EXPECT_EQ(adapters[1].broadcastAddress, Ip(169, 254, 255, 255));
  EXPECT_TRUE(ilink::WiredListAdapters({}).empty());
}

TEST(ListInstruments, WithoutAWiredAdapterNothingIsSent) {
  const std::vector<AdapterRecord> records = {
      {platform::kAdapterTypeLoopback, "lo", "127.0.0.1", "255.0.0.0"}};
  const ilink::InstrumentList list = ilink::ListInstrumentsOn(records, 0);
  EXPECT_EQ(list.outcome, ilink::ListOutcome::kNoWiredAdapter);
  EXPECT_TRUE(list.adapters.empty());
  EXPECT_TRUE(list.instruments.empty());
  EXPECT_FALSE(list.error.empty());
}

// --- reading a reply --------------------------------------------------------------------

const std::vector<ListAdapter> kAdapters = {
    {"eth0", Ip(198, 51, 100, 1), Ip(198, 51, 100, 255)},
    {"eth1", Ip(169, 254, 10, 1), Ip(169, 254, 255, 255)},
};

// An instrument's Discover reply: its host name is its name with "-lab", paired with "desk".
Bytes DiscoverReply(const std::string& name, std::uint32_t reported,
                    std::size_t size = zu::kDiscoverReplySize) {
  return testwire::DiscoverReply(name + "-lab", reported, name, "desk", size);
}

constexpr auto Zu = testwire::Datagram;

TEST(ReadListReply, AWellFormedReplyToOneOfOurAdapters) {
  const std::uint32_t sender = Ip(169, 254, 10, 2);
  Bytes datagram = Zu(Ip(169, 254, 10, 1), sender, DiscoverReply("QX1", Ip(169, 254, 10, 9)));
  // Bytes after the datagram are not looked at.
  datagram.insert(datagram.end(), {'Z', 'U', 0xFF});
  std::string why;
  const auto entry =
      ilink::ReadListReply(datagram.data(), datagram.size(), sender, kAdapters, &why);
  ASSERT_TRUE(entry.has_value()) << why;
  EXPECT_EQ(entry->name, "QX1");
  EXPECT_EQ(entry->hostName, "QX1-lab");
  EXPECT_EQ(entry->address, Ip(169, 254, 10, 9)) << "the reported address, not the sender";
  EXPECT_EQ(entry->pairedHostName, "desk");
  EXPECT_EQ(entry->senderAddress, sender);
  EXPECT_EQ(entry->adapter.description, "eth1") << "the adapter the reply is addressed to";
  EXPECT_EQ(entry->adapter.address, Ip(169, 254, 10, 1));
}

TEST(ReadListReply, NamesEndAtTheirFieldEvenWithoutATerminator) {
  Bytes reply = DiscoverReply("", Ip(198, 51, 100, 2));
  std::memset(&reply[zu::kDiscoverNameOffset], 'N', zu::kNameField);
  std::memset(&reply[zu::kDiscoverPairedHostOffset], 'P', zu::kNameField);
  const Bytes datagram = Zu(Ip(198, 51, 100, 1), 0, reply);
  const auto entry =
      ilink::ReadListReply(datagram.data(), datagram.size(), Ip(198, 51, 100, 2), kAdapters);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->name, std::string(63, 'N'));
  EXPECT_EQ(entry->pairedHostName, std::string(63, 'P'));
}

TEST(ReadListReply, AnythingElseIsIgnored) {
  const std::uint32_t us = Ip(198, 51, 100, 1);
  const std::uint32_t them = Ip(198, 51, 100, 2);
  const Bytes good = DiscoverReply("QX1", them);
  Bytes wrongType = good;
  wrongType[0] = 0x03;
  Bytes cutShort = Zu(us, them, good);
  cutShort.pop_back();
  Bytes notZu = Zu(us, them, good);
  notZu[1] = 'V';
  struct Case {
    const char* what;
    Bytes datagram;
    std::uint32_t sender;
  };
  const Case cases[] = {
      {"202 bytes", Zu(us, them, DiscoverReply("QX1", them, 202)), them},
      {"204 bytes", Zu(us, them, DiscoverReply("QX1", them, 204)), them},
      {"first byte not 02", Zu(us, them, wrongType), them},
      {"shorter than its length field", cutShort, them},
      {"not ZU", notZu, them},
      {"header only", Zu(us, them, {}), them},
      {"eleven bytes", Bytes(11, 'Z'), them},
      {"our own Discover request", Zu(Ip(198, 51, 100, 255), us, {zu::kDiscoverRequest}), us},
      {"a reply sent from one of our addresses", Zu(us, them, good), us},
      {"addressed to the broadcast", Zu(Ip(198, 51, 100, 255), them, good), them},
      {"addressed to another host", Zu(Ip(198, 51, 100, 77), them, good), them},
      {"addressed to nobody", Zu(0, them, good), them},
      {"no IPv4 sender", Zu(us, them, good), 0},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(
        ilink::ReadListReply(c.datagram.data(), c.datagram.size(), c.sender, kAdapters, &why))
        << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  EXPECT_FALSE(ilink::ReadListReply(nullptr, 0, them, kAdapters));
}

}  // namespace
