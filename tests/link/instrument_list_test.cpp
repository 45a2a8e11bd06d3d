/*
 * Tests the instrument listing: choosing which adapters to ask, checking each reply datagram, and
 * bounding what a collector keeps. WiredListAdapters filters adapter records by the same rules the
 * scan tests show, but keeps every qualifying adapter with its broadcast. ReadListReply turns one
 * received datagram, plus the socket's sender, into an entry or a reason for refusing it.
 * ListCollector passes datagrams through that reading and keeps the first senders up to a bound,
 * counting later distinct senders separately. The builders wrap a Discover reply in a ZU datagram
 * whose first address is the destination and whose second is the source.
 */
#include "link/instrument_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/wire/dotted_address.h"
#include "link/wire/zu_codec.h"
#include "tests/support/wire_builders.h"

namespace {

namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;
using ilink::ListAdapter;
using platform::AdapterRecord;

constexpr auto Ip = ilink::Ipv4Address;

// --- the adapters asked -----------------------------------------------------------------

TEST(WiredListAdapters, EveryWiredAdapterInListOrderWithItsBroadcast) {
  // Of these six records only eth0 and the hyphenated Wi-Fi Direct pass; the loopback and wireless
  // types, the wireless marker and the all-zero address each exclude one.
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
  const std::vector<AdapterRecord> records = {{platform::kAdapterTypeLoopback, "lo", "127.0.0.1", "255.0.0.0"}};
  // With only a loopback adapter the call returns kNoWiredAdapter with error text and empty
  // adapter and instrument lists.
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
  // Builds only the payload; Zu adds the datagram header. Passing a size other than the default
  // gives the wrongly sized replies tested below.
  return testwire::DiscoverReply(name + "-lab", reported, name, "desk", size);
}

constexpr auto Zu = testwire::Datagram;

TEST(ReadListReply, AWellFormedReplyToOneOfOurAdapters) {
  // sender stands for the socket's source address, which the entry keeps apart from the address
  // the reply itself reports.
  const std::uint32_t sender = Ip(169, 254, 10, 2);
  Bytes datagram = Zu(Ip(169, 254, 10, 1), sender, DiscoverReply("QX1", Ip(169, 254, 10, 9)));
  // Bytes after the datagram are not looked at.
  datagram.insert(datagram.end(), {'Z', 'U', 0xFF});
  std::string why;
  const auto entry = ilink::ReadListReply(datagram.data(), datagram.size(), sender, kAdapters, &why);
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
  // Filling both name fields to their ends leaves no terminator, so the reader must stop at the
  // field's bound and keep 63 characters.
  std::memset(&reply[zu::kDiscoverNameOffset], 'N', zu::kNameField);
  std::memset(&reply[zu::kDiscoverPairedHostOffset], 'P', zu::kNameField);
  // The header's source is 0 here, and the reply is still read.
  const Bytes datagram = Zu(Ip(198, 51, 100, 1), 0, reply);
  const auto entry = ilink::ReadListReply(datagram.data(), datagram.size(), Ip(198, 51, 100, 2), kAdapters);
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
  // Each case breaks one rule. The payload size must be exact and its first byte must mark a
  // Discover reply. The datagram must hold as many bytes as its length field says and carry ZU.
  // Its destination must be one of our adapters' own addresses, not a broadcast, another host or
  // 0. The sender must be nonzero and not one of ours.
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
    EXPECT_FALSE(ilink::ReadListReply(c.datagram.data(), c.datagram.size(), c.sender, kAdapters, &why))
        << c.what;
    // Every refusal must give a reason, so a silent rejection also fails the test.
    EXPECT_FALSE(why.empty()) << c.what;
  }
  // A null datagram is refused even when no reason argument is passed.
  EXPECT_FALSE(ilink::ReadListReply(nullptr, 0, them, kAdapters));
}

}  // namespace

// --- the collection's bound -------------------------------------------------------------

namespace list_bound {

// Sender n answers to eth0 from an address of its own (198.52.0.0 + n), reporting it.
std::uint32_t Sender(std::uint32_t n) { return Ip(198, 51, 0, 0) + 0x10000u + n; }

void Answer(ilink::ListCollector& collector, std::uint32_t n) {
  const std::string name = "QX" + std::to_string(n);
  const Bytes datagram = Zu(Ip(198, 51, 100, 1), Sender(n), DiscoverReply(name, Sender(n)));
  collector.Take(datagram.data(), datagram.size(), Sender(n));
}

TEST(ListCollector, KeepsTheBoundAndCountsEachFurtherSenderOnce) {
  struct Case {
    const char* what;
    std::uint32_t senders;
    int answersEach;
    std::size_t kept;
    std::size_t notKept;
  };
  // With 1100 senders answering three rounds, 76 = 1100 - 1024 are not kept, because repeated
  // replies past the bound do not count a sender again.
  const Case cases[] = {
      {"a lab well inside the bound", 100, 1, 100, 0},
      {"exactly the bound", 1024, 1, 1024, 0},
      {"one past it", 1025, 1, 1024, 1},
      {"every sender answering three times is still one sender", 1100, 3, 1024, 76},
  };
  for (const Case& c : cases) {
    // A fresh collector for each case, so no counts carry over between cases.
    ilink::ListCollector collector(kAdapters);
    for (int round = 0; round < c.answersEach; ++round) {
      for (std::uint32_t n = 0; n < c.senders; ++n) Answer(collector, n);
    }
    EXPECT_EQ(collector.keptCount(), c.kept) << c.what;
    EXPECT_EQ(collector.notKeptCount(), c.notKept) << c.what;
    // TakeKept returns entries in the order they first answered, which the front and back checks
    // rely on.
    const auto kept = collector.TakeKept();
    ASSERT_EQ(kept.size(), c.kept) << c.what;
    // The first senders to answer are the ones kept, one entry each, by address.
    EXPECT_EQ(kept.front().senderAddress, Sender(0)) << c.what;
    EXPECT_EQ(kept.back().senderAddress, Sender(static_cast<std::uint32_t>(c.kept - 1))) << c.what;
  }
}

TEST(ListCollector, ASecondReplyFromAKeptSenderIsIgnoredNotCounted) {
  ilink::ListCollector collector(kAdapters);
  Answer(collector, 7);
  Answer(collector, 7);
  EXPECT_EQ(collector.keptCount(), 1u);
  EXPECT_EQ(collector.notKeptCount(), 0u);
  // The repeat reply from a kept sender is neither a new entry nor a not-kept sender; it is
  // counted as ignored.
  EXPECT_EQ(collector.ignored(), 1u);
}

TEST(ListCollector, TheSendersCountedPastTheBoundAreBoundedToo) {
  ilink::ListCollector collector(kAdapters);
  // Ten senders beyond both bounds: the not-kept count stops at kMaxSendersCounted instead of
  // growing with each new sender.
  const std::uint32_t senders = ilink::kMaxListedInstruments + ilink::kMaxSendersCounted + 10;
  for (std::uint32_t n = 0; n < senders; ++n) Answer(collector, n);
  EXPECT_EQ(collector.keptCount(), ilink::kMaxListedInstruments);
  EXPECT_EQ(collector.notKeptCount(), ilink::kMaxSendersCounted);
}

}  // namespace list_bound
