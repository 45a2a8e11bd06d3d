// The discovery list over real sockets: the host in one network namespace, instruments
// (ardo-sim, or a crafted peer for replies no simulator sends) in the other, joined by a
// veth pair, and for the test of several adapters a second veth pair as well.
#include "link/instrument_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/wire/dotted_address.h"
#include "link/trace.h"
#include "link/udp_instrument_interface.h"
#include "link/wire/zu_codec.h"
#include "platform/socket.h"
#include "platform/tick.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/scripted_link.h"
#include "tests/support/test_limits.h"
#include "tests/support/udp_crafted_peer.h"
#include "tests/support/wire_builders.h"

namespace {

namespace fs = std::filesystem;
namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;
using ilink::ListOutcome;

constexpr auto Ip = ilink::Ipv4Address;

std::uint32_t Since(std::uint32_t start) { return platform::ElapsedMs(start, platform::TickCount()); }

constexpr auto Zu = testwire::Datagram;

// An instrument's Discover reply: its host name is its name with "-lab", no paired host.
Bytes DiscoverReply(const std::string& name, std::uint32_t reported,
                    std::size_t size = zu::kDiscoverReplySize) {
  return testwire::DiscoverReply(name + "-lab", reported, name, "", size);
}

// The time a list may take past its collection time: the sanitizer builds are slow.
constexpr std::uint32_t kListMargin = 1500;

// One pair of namespaces per suite; the tests run in the host namespace.
class ListOnNetwork : public testnet::OrdinaryNetworkFixture {
 protected:
  // ardo-sim with its counters in this test's folder.
  std::unique_ptr<testnet::Process> Simulator(const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(),
                {"--name", name, "--host-name", name + "-lab", "--stats", Stats(name).string(), "--verbose"});
    std::string error;
    auto sim = testnet::StartSimulator(pair(), args, {}, &error);
    EXPECT_NE(sim, nullptr) << error;
    return sim;
  }
  fs::path Stats(const std::string& name) const { return dir_.path() / (name + ".stats"); }
  bool StatIs(const std::string& name, const std::string& key, const std::string& value) const {
    return testfiles::WaitForKeyValue(Stats(name), key, value, testing_limits::kExchange);
  }

  testnet::TempDir dir_;
};

TEST_F(ListOnNetwork, TwoSimulatorsOnOneNetworkAnswerEachFromItsOwnAddress) {
  const std::uint32_t second = Ip(198, 51, 100, 3);
  ASSERT_TRUE(pair().AddInstrumentAddress("198.51.100.3/24"));
  auto qx1 = Simulator("QX1", {"--bind", "198.51.100.2", "--hear-broadcasts", "--paired-host", "desk-1"});
  auto qx2 = Simulator("QX2", {"--bind", "198.51.100.3", "--hear-broadcasts"});
  ASSERT_TRUE(qx1 && qx2);

  const std::uint32_t start = platform::TickCount();
  const ilink::InstrumentList list = ilink::ListInstruments();
  const std::uint32_t took = Since(start);
  EXPECT_EQ(list.outcome, ListOutcome::kListed) << list.error;
  EXPECT_GE(took, ilink::kListCollectMs);
  EXPECT_LT(took, ilink::kListCollectMs + kListMargin);
  ASSERT_EQ(list.adapters.size(), 1u);
  EXPECT_EQ(list.adapters[0].description, pair().hostInterface());
  EXPECT_EQ(list.adapters[0].address, pair().hostAddress());
  EXPECT_EQ(list.adapters[0].broadcastAddress, pair().broadcastAddress());

  ASSERT_EQ(list.instruments.size(), 2u);
  const ilink::ListedInstrument& a = list.instruments[0];
  const ilink::ListedInstrument& b = list.instruments[1];
  EXPECT_EQ(a.name, "QX1");
  EXPECT_EQ(a.hostName, "QX1-lab");
  EXPECT_EQ(a.address, pair().instrumentAddress());
  EXPECT_EQ(a.pairedHostName, "desk-1");
  EXPECT_EQ(a.senderAddress, pair().instrumentAddress());
  EXPECT_EQ(a.adapter.description, pair().hostInterface());
  EXPECT_EQ(a.adapter.address, pair().hostAddress());
  EXPECT_EQ(b.name, "QX2");
  EXPECT_EQ(b.address, second) << "a simulator that shares the network reports its own address";
  EXPECT_EQ(b.pairedHostName, "");
  EXPECT_EQ(b.senderAddress, second);
  EXPECT_EQ(b.adapter.address, pair().hostAddress());
  EXPECT_EQ(list.sendersNotKept, 0u);
  // One broadcast, heard once by each.
  EXPECT_TRUE(StatIs("QX1", "discover", "1"));
  EXPECT_TRUE(StatIs("QX2", "discover", "1"));

  // Unicast still reaches the one instrument it is addressed to.
  testlink::ScriptedLink identity;
  identity.SetInstrumentName("QX2");
  identity.SetInstrumentAddress(second);
  EXPECT_TRUE(ilink::Probe(identity));
  EXPECT_TRUE(StatIs("QX2", "probe", "1"));
  EXPECT_TRUE(StatIs("QX1", "probe", "0"));
  EXPECT_EQ(qx1->Stop(), 0) << qx1->Output();
  EXPECT_EQ(qx2->Stop(), 0) << qx2->Output();
}

TEST_F(ListOnNetwork, NoInstrumentGivesAnEmptyListAndFreesThePortAtOnce) {
  std::vector<std::string> lines;
  std::uint32_t took = 0;
  ilink::InstrumentList list;
  {
    ilink::ScopedTraceSink sink([&](const std::string& line) { lines.push_back(line); });
    const std::uint32_t start = platform::TickCount();
    list = ilink::ListInstruments();
    took = Since(start);
  }
  EXPECT_EQ(list.outcome, ListOutcome::kListed) << list.error;
  EXPECT_TRUE(list.instruments.empty());
  EXPECT_GE(took, ilink::kListCollectMs);
  EXPECT_LT(took, ilink::kListCollectMs + kListMargin);
  // The port is free again: the UDP link's own bind succeeds on its first attempt.
  platform::SocketStatus status;
  platform::Socket probe = platform::Socket::OpenUdp(&status);
  ASSERT_TRUE(probe.valid()) << status.message;
  EXPECT_TRUE(probe.Bind(0, zu::kPort).ok());

  // The trace names the adapter asked, the request and the (empty) outcome; our own
  // broadcast, which comes back to us, is ignored.
  auto has = [&](const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("list: adapter \"" + pair().hostInterface() +
                  "\" address 198.51.100.1 mask "
                  "255.255.255.0: wired, asked"));
  EXPECT_TRUE(has("list: discover to 198.51.100.255 from 198.51.100.1"));
  EXPECT_TRUE(has("list: 0 instrument(s) in "));
  for (const std::string& line : lines) EXPECT_EQ(line.find("reply from"), std::string::npos) << line;
}

TEST_F(ListOnNetwork, TheOtherExchangesTraceTheirStepsWhenASinkIsSet) {
  std::vector<std::string> lines;
  {
    ilink::ScopedTraceSink sink([&](const std::string& line) { lines.push_back(line); });
    auto link = ilink::CreateUdpLink();
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->Discover());  // nobody answers
  }
  auto has = [&](const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("adapters: \"" + pair().hostInterface() + "\" type 6 address 198.51.100.1"));
  EXPECT_TRUE(has("adapters: chose 198.51.100.1, broadcast 198.51.100.255 (1 wired)"));
  EXPECT_TRUE(has("transact: request 01 (1 bytes), reply 0 bytes, result -4 Cannot Read Response"));
  EXPECT_TRUE(has("udp discover to 198.51.100.255: no answer (result -4, reply 0 bytes)"));
}

TEST_F(ListOnNetwork, APortHeldByAnotherProgramFailsAfterTheBindAttempts) {
  platform::SocketStatus status;
  platform::Socket holder = platform::Socket::OpenUdp(&status);
  ASSERT_TRUE(holder.valid());
  ASSERT_TRUE(holder.Bind(0, zu::kPort).ok());
  const std::uint32_t start = platform::TickCount();
  const ilink::InstrumentList list = ilink::ListInstruments();
  const std::uint32_t took = Since(start);
  EXPECT_EQ(list.outcome, ListOutcome::kPortUnavailable);
  EXPECT_NE(list.error.find("23125"), std::string::npos) << list.error;
  EXPECT_TRUE(list.instruments.empty());
  const std::uint32_t pauses = (ilink::kListBindAttempts - 1) * ilink::kListBindPauseMs;
  EXPECT_GE(took, pauses);
  EXPECT_LT(took, pauses + kListMargin);
}

TEST_F(ListOnNetwork, OnlyWellFormedRepliesToUsCountAndEachSenderOnce) {
  ASSERT_TRUE(pair().AddInstrumentAddress("198.51.100.4/24"));
  const std::uint32_t us = pair().hostAddress();
  const std::uint32_t first = pair().instrumentAddress();
  const std::uint32_t second = Ip(198, 51, 100, 4);
  const Bytes qx1 = DiscoverReply("QX1", first);
  Bytes wrongType = qx1;
  wrongType[0] = 0x03;
  // The instrument's first address hears the broadcast; the replies leave from it, and
  // the last one from the second address.
  udppeer::CraftedPeer peer(pair(), 0,
                            udppeer::AnswerFirstRaw({
                                {Zu(us, first, DiscoverReply("SHORT", first, 202))},
                                {Zu(us, first, DiscoverReply("LONG", first, 204))},
                                {Zu(us, first, wrongType)},
                                {Zu(Ip(198, 51, 100, 77), first, DiscoverReply("ELSEWHERE", first))},
                                {Zu(pair().broadcastAddress(), first, DiscoverReply("BROADCAST", first))},
                                {Bytes{'S', 'T', 'R', 'A', 'Y', ' ', 'D', 'A', 'T', 'A', 'G', 'R', 'A', 'M',
                                       '!'}},
                                {Zu(us, first, qx1)},
                                {Zu(us, first, DiscoverReply("QX1-AGAIN", first))},  // the same sender: dropped
                                {Zu(us, second, DiscoverReply("QX2", second)), 0, true},
                            }),
                            second);
  ASSERT_TRUE(peer.ok());
  const ilink::InstrumentList list = ilink::ListInstruments();
  EXPECT_EQ(list.outcome, ListOutcome::kListed) << list.error;
  ASSERT_EQ(list.instruments.size(), 2u);
  EXPECT_EQ(list.instruments[0].name, "QX1");
  EXPECT_EQ(list.instruments[0].senderAddress, first);
  EXPECT_EQ(list.instruments[1].name, "QX2");
  EXPECT_EQ(list.instruments[1].senderAddress, second);
  EXPECT_EQ(list.instruments[1].address, second);
  // What went out: one Discover request to the broadcast address, from our address.
  const auto heard = peer.heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].bytes, Zu(pair().broadcastAddress(), us, {zu::kDiscoverRequest}));
  EXPECT_EQ(heard[0].from, us);
}

// --- several adapters -------------------------------------------------------------------

// A second veth pair between the same two namespaces, on the direct-cable network, so
// that the host has two wired adapters. It goes with the namespaces.
class ListOnTwoAdapters : public ListOnNetwork {
 protected:
  static void SetUpTestSuite() {
    ListOnNetwork::SetUpTestSuite();
    if (!PairUsable()) return;
    const std::string hostIf = pair().hostInterface() + "b";
    const std::string instrumentIf = pair().instrumentInterface() + "b";
    const std::string& h = pair().hostNamespace();
    const std::string& i = pair().instrumentNamespace();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", h, "link", "add", hostIf, "type", "veth", "peer", "name", instrumentIf, "netns", i},
        {"ip", "-n", h, "addr", "add", "169.254.10.1/16", "broadcast", "+", "dev", hostIf},
        {"ip", "-n", i, "addr", "add", "169.254.10.2/16", "broadcast", "+", "dev", instrumentIf},
        {"ip", "-n", h, "link", "set", hostIf, "up"},
        {"ip", "-n", i, "link", "set", instrumentIf, "up"},
    };
    second_ready_ = true;
    for (const auto& step : steps) second_ready_ = second_ready_ && testnet::RunProgram(step);
  }
  void SetUp() override {
    ListOnNetwork::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(second_ready_);
  }
  static bool second_ready_;
};
bool ListOnTwoAdapters::second_ready_ = false;

TEST_F(ListOnTwoAdapters, EveryWiredAdapterIsAskedAndEachAnswerNamesItsAdapter) {
  // One simulator on any address hears both broadcasts and answers each from the address
  // of the network it came in on.
  auto sim = Simulator("QX1", {});
  ASSERT_TRUE(sim);
  const ilink::InstrumentList list = ilink::ListInstruments();
  EXPECT_EQ(list.outcome, ListOutcome::kListed) << list.error;
  ASSERT_EQ(list.adapters.size(), 2u);
  EXPECT_EQ(list.adapters[0].address, pair().hostAddress());
  EXPECT_EQ(list.adapters[1].address, Ip(169, 254, 10, 1));
  EXPECT_EQ(list.adapters[1].broadcastAddress, Ip(169, 254, 255, 255));
  ASSERT_EQ(list.instruments.size(), 2u);
  EXPECT_EQ(list.instruments[0].senderAddress, pair().instrumentAddress());
  EXPECT_EQ(list.instruments[0].adapter.description, pair().hostInterface());
  EXPECT_EQ(list.instruments[1].senderAddress, Ip(169, 254, 10, 2));
  EXPECT_EQ(list.instruments[1].adapter.description, pair().hostInterface() + "b");
  EXPECT_EQ(list.instruments[1].adapter.address, Ip(169, 254, 10, 1));
  for (const auto& entry : list.instruments) EXPECT_EQ(entry.name, "QX1");
  EXPECT_TRUE(StatIs("QX1", "discover", "2"));
  EXPECT_EQ(sim->Stop(), 0) << sim->Output();
}

}  // namespace
