// The discovery list over real sockets: the host in one network namespace, instruments
// (ardo-sim, or a crafted peer for replies no simulator sends) in the other, joined by a
// veth pair, and for the test of several adapters a second veth pair as well.
#include "link/instrument_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/trace.h"
#include "link/udp_instrument_interface.h"
#include "link/zu_codec.h"
#include "platform/socket.h"
#include "platform/tick.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_link.h"
#include "tests/support/test_limits.h"

namespace {

namespace fs = std::filesystem;
namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;
using ilink::ListOutcome;
using testnet::Cable;
using testnet::NamespacePair;

constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

std::uint32_t Since(std::uint32_t start) { return platform::ElapsedMs(start, platform::TickCount()); }

Bytes Zu(std::uint32_t destination, std::uint32_t source, const Bytes& payload) {
  Bytes out(zu::kHeaderSize + payload.size());
  out.resize(zu::EncodeDatagram(destination, source, payload.data(), payload.size(), out.data()));
  return out;
}

Bytes DiscoverReply(const std::string& name, std::uint32_t reported, std::size_t size = 203) {
  Bytes reply(std::max<std::size_t>(size, zu::kDiscoverReplySize), 0);
  reply[0] = zu::kDiscoverReply;
  zu::NameToField((name + "-lab").c_str(), &reply[zu::kDiscoverHostNameOffset]);
  zu::WriteNetworkOrder(reported, &reply[zu::kDiscoverAddressOffset]);
  zu::NameToField(name.c_str(), &reply[zu::kDiscoverNameOffset]);
  reply.resize(size);
  return reply;
}

// The time a list may take past its collection time: the sanitizer builds are slow.
constexpr std::uint32_t kListMargin = 1500;

// One pair of namespaces per suite; the tests run in the host namespace.
class ListOnNetwork : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet::IsRoot()) return;
    pair_ = new NamespacePair(Cable::kNetwork);
    if (pair_->ok()) entered_ = pair_->EnterHost();
  }
  static void TearDownTestSuite() {
    if (entered_) pair_->LeaveHost();
    entered_ = false;
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    if (!testnet::IsRoot()) GTEST_SKIP() << "needs root to make network namespaces";
    ASSERT_TRUE(pair_ != nullptr && pair_->ok()) << (pair_ ? pair_->error() : "no pair");
    ASSERT_TRUE(entered_);
  }

  // ardo-sim with its counters in this test's folder.
  std::unique_ptr<testnet::Process> Simulator(const std::string& name,
                                              std::vector<std::string> args) {
    args.insert(args.end(), {"--name", name, "--host-name", name + "-lab", "--stats",
                             Stats(name).string(), "--verbose"});
    std::string error;
    auto sim = testnet::StartSimulator(*pair_, args, {}, &error);
    EXPECT_NE(sim, nullptr) << error;
    return sim;
  }
  fs::path Stats(const std::string& name) const { return dir_.path() / (name + ".stats"); }
  bool StatIs(const std::string& name, const std::string& key, const std::string& value) const {
    return testfiles::WaitForKeyValue(Stats(name), key, value, testing_limits::kExchange);
  }

  static NamespacePair* pair_;
  static bool entered_;
  testnet::TempDir dir_;
};
NamespacePair* ListOnNetwork::pair_ = nullptr;
bool ListOnNetwork::entered_ = false;

TEST_F(ListOnNetwork, TwoSimulatorsOnOneNetworkAnswerEachFromItsOwnAddress) {
  const std::uint32_t second = Ip(198, 51, 100, 3);
  ASSERT_TRUE(pair_->AddInstrumentAddress("198.51.100.3/24"));
  auto qx1 = Simulator("QX1", {"--bind", "198.51.100.2", "--hear-broadcasts", "--paired-host",
                               "desk-1"});
  auto qx2 = Simulator("QX2", {"--bind", "198.51.100.3", "--hear-broadcasts"});
  ASSERT_TRUE(qx1 && qx2);

  const std::uint32_t start = platform::TickCount();
  const ilink::InstrumentList list = ilink::ListInstruments();
  const std::uint32_t took = Since(start);
  EXPECT_EQ(list.outcome, ListOutcome::kListed) << list.error;
  EXPECT_GE(took, ilink::kListCollectMs);
  EXPECT_LT(took, ilink::kListCollectMs + kListMargin);
  ASSERT_EQ(list.adapters.size(), 1u);
  EXPECT_EQ(list.adapters[0].description, pair_->hostInterface());
  EXPECT_EQ(list.adapters[0].address, pair_->hostAddress());
  EXPECT_EQ(list.adapters[0].broadcastAddress, pair_->broadcastAddress());

  ASSERT_EQ(list.instruments.size(), 2u);
  const ilink::ListedInstrument& a = list.instruments[0];
  const ilink::ListedInstrument& b = list.instruments[1];
  EXPECT_EQ(a.name, "QX1");
  EXPECT_EQ(a.hostName, "QX1-lab");
  EXPECT_EQ(a.address, pair_->instrumentAddress());
  EXPECT_EQ(a.pairedHostName, "desk-1");
  EXPECT_EQ(a.senderAddress, pair_->instrumentAddress());
  EXPECT_EQ(a.adapter.description, pair_->hostInterface());
  EXPECT_EQ(a.adapter.address, pair_->hostAddress());
  EXPECT_EQ(b.name, "QX2");
  EXPECT_EQ(b.address, second) << "a simulator that shares the network reports its own address";
  EXPECT_EQ(b.pairedHostName, "");
  EXPECT_EQ(b.senderAddress, second);
  EXPECT_EQ(b.adapter.address, pair_->hostAddress());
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
  EXPECT_TRUE(has("list: adapter \"" + pair_->hostInterface() + "\" address 198.51.100.1 mask "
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
  EXPECT_TRUE(has("adapters: \"" + pair_->hostInterface() + "\" type 6 address 198.51.100.1"));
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

// A scripted instrument: sockets on port 23125 at the instrument's address and at a second
// one, which answer the first request heard with the datagrams given (each from the
// socket named), and remember what they heard.
class CraftedInstruments {
 public:
  struct Out {
    Bytes datagram;
    bool fromSecond = false;
  };

  CraftedInstruments(NamespacePair& pair, std::uint32_t second, std::vector<Out> script)
      : script_(std::move(script)) {
    const bool ran = pair.RunInInstrument([&] {
      platform::SocketStatus status;
      first_ = platform::Socket::OpenUdp(&status);
      second_ = platform::Socket::OpenUdp(&status);
      // The first hears broadcasts (any address); replies from it leave from the
      // namespace's first address, those from the second from its own.
      ok_ = first_.valid() && second_.valid() && first_.SetBroadcast(true).ok() &&
            first_.SetReuseAddress(true).ok() && second_.SetReuseAddress(true).ok() &&
            first_.Bind(0, zu::kPort).ok() && second_.Bind(second, zu::kPort).ok();
    });
    ok_ = ok_ && ran;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~CraftedInstruments() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<Bytes> heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  std::uint32_t heardFrom() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_;
  }

 private:
  void Run() {
    const std::uint32_t start = platform::TickCount();
    bool answered = false;
    std::uint8_t buffer[2048];
    while (!stop_ && Since(start) < static_cast<std::uint32_t>(testing_limits::kProcess.count())) {
      if (!first_.WaitReadable(20)) continue;
      std::size_t received = 0;
      std::uint32_t from = 0;
      if (!first_.ReceiveFrom(buffer, sizeof buffer, &received, &from).ok()) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.emplace_back(buffer, buffer + received);
        from_ = from;
      }
      if (answered) continue;
      answered = true;
      for (const Out& out : script_) {
        platform::Socket& via = out.fromSecond ? second_ : first_;
        std::size_t sent = 0;
        via.SendTo(out.datagram.data(), out.datagram.size(), from, zu::kPort, &sent);
      }
    }
  }

  std::vector<Out> script_;
  platform::Socket first_, second_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Bytes> heard_;
  std::uint32_t from_ = 0;
  std::thread thread_;
};

TEST_F(ListOnNetwork, OnlyWellFormedRepliesToUsCountAndEachSenderOnce) {
  ASSERT_TRUE(pair_->AddInstrumentAddress("198.51.100.4/24"));
  const std::uint32_t us = pair_->hostAddress();
  const std::uint32_t first = pair_->instrumentAddress();
  const std::uint32_t second = Ip(198, 51, 100, 4);
  const Bytes qx1 = DiscoverReply("QX1", first);
  Bytes wrongType = qx1;
  wrongType[0] = 0x03;
  CraftedInstruments peer(
      *pair_, second,
      {
          {Zu(us, first, DiscoverReply("SHORT", first, 202))},
          {Zu(us, first, DiscoverReply("LONG", first, 204))},
          {Zu(us, first, wrongType)},
          {Zu(Ip(198, 51, 100, 77), first, DiscoverReply("ELSEWHERE", first))},
          {Zu(pair_->broadcastAddress(), first, DiscoverReply("BROADCAST", first))},
          {Bytes{'S', 'T', 'R', 'A', 'Y', ' ', 'D', 'A', 'T', 'A', 'G', 'R', 'A', 'M', '!'}},
          {Zu(us, first, qx1)},
          {Zu(us, first, DiscoverReply("QX1-AGAIN", first))},  // the same sender: dropped
          {Zu(us, second, DiscoverReply("QX2", second)), true},
      });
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
  EXPECT_EQ(heard[0], Zu(pair_->broadcastAddress(), us, {zu::kDiscoverRequest}));
  EXPECT_EQ(peer.heardFrom(), us);
}

// --- several adapters -------------------------------------------------------------------

// A second veth pair between the same two namespaces, on the direct-cable network, so
// that the host has two wired adapters. It goes with the namespaces.
class ListOnTwoAdapters : public ListOnNetwork {
 protected:
  static void SetUpTestSuite() {
    ListOnNetwork::SetUpTestSuite();
    if (pair_ == nullptr || !pair_->ok()) return;
    const std::string hostIf = pair_->hostInterface() + "b";
    const std::string instrumentIf = pair_->instrumentInterface() + "b";
    const std::string& h = pair_->hostNamespace();
    const std::string& i = pair_->instrumentNamespace();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", h, "link", "add", hostIf, "type", "veth", "peer", "name", instrumentIf,
         "netns", i},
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
  EXPECT_EQ(list.adapters[0].address, pair_->hostAddress());
  EXPECT_EQ(list.adapters[1].address, Ip(169, 254, 10, 1));
  EXPECT_EQ(list.adapters[1].broadcastAddress, Ip(169, 254, 255, 255));
  ASSERT_EQ(list.instruments.size(), 2u);
  EXPECT_EQ(list.instruments[0].senderAddress, pair_->instrumentAddress());
  EXPECT_EQ(list.instruments[0].adapter.description, pair_->hostInterface());
  EXPECT_EQ(list.instruments[1].senderAddress, Ip(169, 254, 10, 2));
  EXPECT_EQ(list.instruments[1].adapter.description, pair_->hostInterface() + "b");
  EXPECT_EQ(list.instruments[1].adapter.address, Ip(169, 254, 10, 1));
  for (const auto& entry : list.instruments) EXPECT_EQ(entry.name, "QX1");
  EXPECT_TRUE(StatIs("QX1", "discover", "2"));
  EXPECT_EQ(sim->Stop(), 0) << sim->Output();
}

}  // namespace
