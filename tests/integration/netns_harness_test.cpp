/*
 * Tests the network-namespace harness that the integration tests stand on: NamespacePair makes a
 * host and an instrument namespace joined by a veth, addressed by the cable kind, and removes them
 * again. The tests check addresses and removal, datagrams both ways including broadcasts, moving
 * the test thread in and out of a namespace, extra addresses, and Process (output, exit codes,
 * stopping by signal). They also cover starting a simulator, the sweep of namespaces left by a
 * dead test program and the removal on SIGTERM. Each fixture derives from Harness and so is
 * skipped without root. Small helpers read `ip netns list` and wrap platform::Socket with the
 * exchange time limit.
 */
#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>

#include "platform/socket.h"
#include "platform/tick.h"
#include "tests/support/test_limits.h"

namespace {

using platform::Socket;
using platform::SocketStatus;
using testnet::Cable;
using testnet::NamespacePair;
using testnet::Process;

std::string NamespaceList() {
  std::string output;
  // A failed command is reported but the output is still returned, so callers still get a list to
  // check.
  EXPECT_TRUE(testnet::RunProgram({"ip", "netns", "list"}, &output)) << output;
  return output;
}

// True only for a whole-line match, e.g. "trs-1-0-h" in "trs-1-0-h (id: 0)\n", but not inside
// "trs-1-0-h2".
bool Listed(const std::string& list, const std::string& name) {
  // `ip netns list` prints one name per line, sometimes followed by " (id: N)".
  std::size_t at = 0;
  while ((at = list.find(name, at)) != std::string::npos) {
    const bool starts = at == 0 || list[at - 1] == '\n';
    const std::size_t end = at + name.size();
    const bool ends = end == list.size() || list[end] == '\n' || list[end] == ' ';
    if (starts && ends) return true;
    // Continue past a partial match, so a later full match is still found.
    at = end;
  }
  return false;
}

// Converts the millisecond count to the socket call's unsigned 32-bit type.
std::uint32_t WaitMs(std::chrono::milliseconds limit) { return static_cast<std::uint32_t>(limit.count()); }

// A UDP socket bound to any address in the calling thread's namespace.
Socket BoundUdp(std::uint16_t* port) {
  SocketStatus status;
  Socket socket = Socket::OpenUdp(&status);
  EXPECT_TRUE(status.ok()) << status.message;
  // Port 0 lets the system choose; LocalEndpoint then reports which.
  EXPECT_TRUE(socket.Bind(0, 0).ok());
  EXPECT_TRUE(socket.LocalEndpoint(nullptr, port).ok());
  // Failures above only mark the test failed; the socket is returned regardless.
  return socket;
}

// One datagram within the exchange limit; its sender, or nullopt.
std::optional<std::uint32_t> ReceiveOne(Socket& socket, std::string* text) {
  // Waits at most testing_limits::kExchange; a timeout gives nullopt.
  if (!socket.WaitReadable(WaitMs(testing_limits::kExchange))) return std::nullopt;
  char buffer[256];
  std::size_t received = 0;
  std::uint32_t from = 0;
  if (!socket.ReceiveFrom(buffer, sizeof buffer, &received, &from).ok()) return std::nullopt;
  // text may be null when only the sender matters.
  if (text != nullptr) text->assign(buffer, received);
  return from;
}

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    // Namespaces cannot be made without root; every derived fixture inherits this skip.
    if (!testnet::IsRoot()) GTEST_SKIP() << "network namespaces need root";
  }
};

TEST_F(Harness, PairExistsWithItsAddressesAndIsRemovedWithoutTrace) {
  std::string host_ns, instrument_ns;
  {
    NamespacePair pair(Cable::kDirect);
    ASSERT_TRUE(pair.ok()) << pair.error();
    host_ns = pair.hostNamespace();
    instrument_ns = pair.instrumentNamespace();
    // Harness namespaces start with "trs-".
    EXPECT_EQ(host_ns.rfind("trs-", 0), 0u);
    EXPECT_NE(host_ns, instrument_ns);
    const std::string list = NamespaceList();
    EXPECT_TRUE(Listed(list, host_ns)) << list;
    EXPECT_TRUE(Listed(list, instrument_ns)) << list;

    std::string addresses;
    ASSERT_TRUE(testnet::RunProgram({"ip", "-n", host_ns, "-4", "addr", "show", "dev", pair.hostInterface()},
                                    &addresses));
    EXPECT_NE(addresses.find("169.254.10.1/16 brd 169.254.255.255"), std::string::npos) << addresses;
    ASSERT_TRUE(testnet::RunProgram({"ip", "-n", instrument_ns, "-4", "addr", "show", "dev",
                                     pair.instrumentInterface()},
                                    &addresses));
    EXPECT_NE(addresses.find("169.254.10.2/16 brd 169.254.255.255"), std::string::npos) << addresses;

    // A second pair in the same process gets names of its own.
    NamespacePair second(Cable::kNetwork);
    // A second pair alive alongside the first must get a different host namespace and interface.
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(second.hostNamespace(), host_ns);
    EXPECT_NE(second.hostInterface(), pair.hostInterface());
  }
  // Both pairs are destroyed here; their namespaces must be gone.
  const std::string after = NamespaceList();
  EXPECT_FALSE(Listed(after, host_ns)) << after;
  EXPECT_FALSE(Listed(after, instrument_ns)) << after;
}

struct CableCase {
  Cable cable;
  std::uint32_t host;
  std::uint32_t instrument;
  std::uint32_t broadcast;
};

class HarnessCable : public Harness, public ::testing::WithParamInterface<CableCase> {};

TEST_P(HarnessCable, DatagramsCrossTheVethBothWaysIncludingBroadcasts) {
  const CableCase& c = GetParam();
  NamespacePair pair(c.cable);
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(pair.hostAddress(), c.host);
  EXPECT_EQ(pair.instrumentAddress(), c.instrument);
  EXPECT_EQ(pair.broadcastAddress(), c.broadcast);

  // The test thread moves into the host namespace, so the socket below is made there.
  ASSERT_TRUE(pair.EnterHost());
  std::uint16_t host_port = 0;
  Socket host = BoundUdp(&host_port);
  // Needed later, when this socket sends to the broadcast address.
  ASSERT_TRUE(host.SetBroadcast(true).ok());

  // Instrument to host, unicast then broadcast; the host sees the instrument as sender.
  ASSERT_TRUE(pair.RunInInstrument([&] {
    // ASSERT failures inside the lambda return from the lambda only, but are still recorded.
    SocketStatus status;
    Socket peer = Socket::OpenUdp(&status);
    ASSERT_TRUE(peer.SetBroadcast(true).ok());
    ASSERT_TRUE(peer.SendTo("uni", 3, pair.hostAddress(), host_port, nullptr).ok());
    ASSERT_TRUE(peer.SendTo("bcast", 5, pair.broadcastAddress(), host_port, nullptr).ok());
  }));
  // Either may come first: the unicast waits for address resolution on a fresh veth,
  // the broadcast does not.
  std::string first, second;
  // Either datagram must show the instrument's address as its sender.
  EXPECT_EQ(ReceiveOne(host, &first), pair.instrumentAddress());
  EXPECT_EQ(ReceiveOne(host, &second), pair.instrumentAddress());
  std::vector<std::string> texts = {first, second};
  // Sorted so the check holds whatever order they arrived in.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"bcast", "uni"}));
  std::string text;

  // Host to instrument by broadcast, the direction of discovery. The host socket was made
  // in the host namespace and stays there, though the sending thread is the instrument's.
  std::optional<std::uint32_t> seen;
  // The instrument's socket is bound in the instrument namespace, on a port known only inside the
  // lambda.
  ASSERT_TRUE(pair.RunInInstrument([&] {
    std::uint16_t instrument_port = 0;
    Socket peer = BoundUdp(&instrument_port);
    // Sending from the host socket proves a socket keeps the namespace it was made in.
    ASSERT_TRUE(host.SendTo("find", 4, pair.broadcastAddress(), instrument_port, nullptr).ok());
    seen = ReceiveOne(peer, &text);
  }));
  EXPECT_EQ(seen, pair.hostAddress());
  EXPECT_EQ(text, "find");
  // Returns the test thread to its own namespace.
  pair.LeaveHost();
}

INSTANTIATE_TEST_SUITE_P(Cables, HarnessCable,
                         ::testing::Values(CableCase{Cable::kDirect, 0xA9FE0A01u, 0xA9FE0A02u, 0xA9FEFFFFu},
                                           CableCase{Cable::kNetwork, 0xC6336401u, 0xC6336402u, 0xC63364FFu}));

TEST_F(Harness, LeaveHostReturnsTheThreadToItsOwnNamespace) {
  NamespacePair pair(Cable::kDirect);
  ASSERT_TRUE(pair.ok()) << pair.error();
  SocketStatus status;
  ASSERT_TRUE(pair.EnterHost());
  // Made after EnterHost, in the host namespace, where the host address exists.
  Socket inside = Socket::OpenUdp(&status);
  EXPECT_TRUE(inside.Bind(pair.hostAddress(), 0).ok());
  pair.LeaveHost();
  // Back home the host's address does not exist (binding sends nothing).
  Socket outside = Socket::OpenUdp(&status);
  // Made after LeaveHost, in the thread's own namespace, where the host address does not exist.
  const SocketStatus bind = outside.Bind(pair.hostAddress(), 0);
  EXPECT_FALSE(bind.ok());
  // The system's text for a missing local address.
  EXPECT_EQ(bind.message, "bind: Cannot assign requested address");
}

TEST_F(Harness, ExtraInstrumentAddressIsASecondSenderAndOtherRangesAreRefused) {
  NamespacePair pair(Cable::kDirect);
  ASSERT_TRUE(pair.ok()) << pair.error();
  ASSERT_TRUE(pair.AddInstrumentAddress("169.254.10.3/16"));
  for (const char* refused : {"10.0.0.1/8", "192.168.1.5/24", "169.254.10.4/8", "198.51.100.7/16",
                              "169.254.10.5", "169.254.10.300/16", ""}) {
    // Each listed form is refused on both sides: other ranges, prefix lengths other than /16, no
    // prefix, an octet above 255, and the empty string.
    EXPECT_FALSE(pair.AddInstrumentAddress(refused)) << refused;
    EXPECT_FALSE(pair.AddHostAddress(refused)) << refused;
  }

  ASSERT_TRUE(pair.EnterHost());
  std::uint16_t host_port = 0;
  Socket host = BoundUdp(&host_port);
  // The host socket stays in the host namespace after the thread leaves.
  pair.LeaveHost();
  ASSERT_TRUE(pair.RunInInstrument([&] {
    SocketStatus status;
    Socket second = Socket::OpenUdp(&status);
    ASSERT_TRUE(second.Bind(0xA9FE0A03u, 0).ok());
    ASSERT_TRUE(second.SendTo("2nd", 3, pair.hostAddress(), host_port, nullptr).ok());
  }));
  EXPECT_EQ(ReceiveOne(host, nullptr), 0xA9FE0A03u);
}

class HarnessProcess : public Harness {
 protected:
  // Runs the root check first; a pair is made only when the test was not skipped.
  void SetUp() override {
    Harness::SetUp();
    if (IsSkipped()) return;
    pair_.emplace(Cable::kNetwork);
    ASSERT_TRUE(pair_->ok()) << pair_->error();
  }
  // Resetting the optional destroys the pair and its namespaces.
  void TearDown() override { pair_.reset(); }

  // Runs a shell script in the instrument namespace, with env added to the inherited environment.
  std::unique_ptr<Process> Shell(const std::string& script, const testnet::Environment& env = {}) {
    return std::make_unique<Process>(pair_->instrumentNamespace(), "/bin/sh",
                                     std::vector<std::string>{"-c", script}, env);
  }

  std::optional<NamespacePair> pair_;
};

TEST_F(HarnessProcess, CapturesStdoutStderrAndTheExitCode) {
  auto process = Shell("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(process->started()) << process->error();
  EXPECT_GT(process->pid(), 0);
  EXPECT_EQ(process->WaitForExit(testing_limits::kProcess), 3);
  // Output holds stdout and stderr together.
  EXPECT_EQ(process->Output(), "out\nerr\n");
  // Stopping a program that has already ended returns its exit status again.
  EXPECT_EQ(process->Stop(), 3);  // already ended: the same status again
}

TEST_F(HarnessProcess, RunsInsideTheNamespaceWithTheExtraEnvironment) {
  Process ip(pair_->instrumentNamespace(), "ip", {"-4", "-o", "addr", "show"});
  ASSERT_TRUE(ip.started()) << ip.error();
  EXPECT_EQ(ip.WaitForExit(testing_limits::kProcess), 0);
  // The command ran inside the instrument namespace, since that is where this address is.
  EXPECT_NE(ip.Output().find("198.51.100.2/24"), std::string::npos) << ip.Output();

  // Set in the test's own environment, so the child sees it only by inheritance.
  testnet::ScopedEnv ours("TRESSEL_HARNESS_OURS", std::string("inherited"));
  auto env = Shell("echo \"$TRESSEL_HARNESS_OURS $TRESSEL_HARNESS_EXTRA\"",
                   {{"TRESSEL_HARNESS_EXTRA", "added"}});
  EXPECT_EQ(env->WaitForExit(testing_limits::kProcess), 0);
  EXPECT_EQ(env->Output(), "inherited added\n");
}

TEST_F(HarnessProcess, StopEndsAProgramWithSigtermAndReportsTheSignal) {
  auto process = Shell("echo ready; exec sleep 30");
  ASSERT_TRUE(process->WaitForOutput("ready", testing_limits::kProcess)) << process->Output();
  // A short wait on a running program yields no status.
  EXPECT_FALSE(process->WaitForExit(std::chrono::milliseconds(50)).has_value());
  EXPECT_TRUE(process->running());
  // A program ended by a signal reports the negative signal number.
  EXPECT_EQ(process->Stop(), -SIGTERM);
  EXPECT_FALSE(process->running());
}

TEST_F(HarnessProcess, StopKillsAProgramThatIgnoresSigterm) {
  // An ignored TERM stays ignored across exec, so sleep ignores it too.
  auto process = Shell("trap '' TERM; echo armed; exec sleep 30");
  ASSERT_TRUE(process->WaitForOutput("armed", testing_limits::kProcess)) << process->Output();
  const auto start = platform::TickCount();
  EXPECT_EQ(process->Stop(), -SIGKILL);
  // The escalation to SIGKILL happens within the process limit.
  EXPECT_LT(platform::ElapsedMs(start, platform::TickCount()),
            static_cast<std::uint32_t>(testing_limits::kProcess.count()));
}

TEST_F(HarnessProcess, WaitForOutputGivesUpOnceTheProgramHasEnded) {
  auto process = Shell("echo something else");
  const auto start = platform::TickCount();
  EXPECT_FALSE(process->WaitForOutput("never printed", testing_limits::kProcess));
  // Returns soon after the program ends instead of waiting out the whole limit.
  EXPECT_LT(platform::ElapsedMs(start, platform::TickCount()), 5000u);
}

TEST_F(HarnessProcess, NoNamespaceNoProcess) {
  // An empty namespace name: nothing is started.
  Process process("", "/bin/true", {});
  EXPECT_FALSE(process.started());
  EXPECT_FALSE(process.error().empty());
  // Stop on a program never started returns Process::kNotStarted.
  EXPECT_EQ(process.Stop(), Process::kNotStarted);
}

TEST_F(HarnessProcess, StartSimulatorWaitsForTheReadyLine) {
  std::string error;
  // StartSimulatorAt returns once the script has printed "ardo-sim: ready".
  auto ready = testnet::StartSimulatorAt(*pair_, "/bin/sh", {"-c", "echo 'ardo-sim: ready'; exec sleep 30"}, {},
                                         &error);
  ASSERT_NE(ready, nullptr) << error;
  EXPECT_TRUE(ready->running());
  EXPECT_EQ(ready->Stop(), -SIGTERM);

  // A simulator that dies first is reported at once, with what it printed.
  auto broken = testnet::StartSimulatorAt(*pair_, "/bin/sh", {"-c", "echo 'bad option' >&2; exit 2"}, {},
                                          &error);
  // On failure the result is null and the error holds the program's output and its exit status.
  EXPECT_EQ(broken, nullptr);
  EXPECT_NE(error.find("bad option"), std::string::npos) << error;
  EXPECT_NE(error.find("status 2"), std::string::npos) << error;
}

TEST_F(Harness, NamespacesOfAKilledTestProgramAreSweptByTheNextPair) {
  // A pid that is surely gone: a child that ended and was reaped.
  int dead_pid = 0;
  {
    NamespacePair pair(Cable::kDirect);
    ASSERT_TRUE(pair.ok()) << pair.error();
    Process done(pair.instrumentNamespace(), "/bin/true", {});
    ASSERT_TRUE(done.started());
    ASSERT_EQ(done.WaitForExit(testing_limits::kProcess), 0);
    // The child was waited for, so this pid belongs to no living process.
    dead_pid = done.pid();
  }
  // A namespace named in the harness pattern for that dead pid, made by hand.
  const std::string stale = "trs-" + std::to_string(dead_pid) + "-0-h";
  std::string output;
  ASSERT_TRUE(testnet::RunProgram({"ip", "netns", "add", stale}, &output)) << output;
  {
    // Making a new pair is what sweeps namespaces whose pid is dead.
    NamespacePair next(Cable::kDirect);
    ASSERT_TRUE(next.ok()) << next.error();
  }
  const std::string list = NamespaceList();
  EXPECT_FALSE(Listed(list, stale)) << list;
  // Removes the stale namespace if it is still there; the result is not checked.
  testnet::RunProgram({"ip", "netns", "del", stale});  // in case the sweep failed
}

TEST_F(Harness, SafetyNetRemovesNamespacesWhenTheTestProgramIsTerminated) {
  // The fast style forks at once, so the child writes to the same TempDir path that the parent
  // reads.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see our TempDir's path
  testnet::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto names = dir.path() / "names.txt";
  // The child creates a pair, records its two names, then ends by SIGTERM without running
  // destructors.
  EXPECT_EXIT(
      {
        NamespacePair pair(Cable::kDirect);
        std::ofstream(names) << pair.hostNamespace() << "\n" << pair.instrumentNamespace() << "\n";
        std::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  std::ifstream in(names);
  std::string host_ns, instrument_ns;
  // Both names must have been written before the child died.
  ASSERT_TRUE(in >> host_ns >> instrument_ns);
  const std::string list = NamespaceList();
  EXPECT_FALSE(Listed(list, host_ns)) << list;
  EXPECT_FALSE(Listed(list, instrument_ns)) << list;
  // Should the net have failed, do not leave them behind.
  testnet::RunProgram({"ip", "netns", "del", host_ns});
  testnet::RunProgram({"ip", "netns", "del", instrument_ns});
}

}  // namespace
