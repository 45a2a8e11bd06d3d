// The whole TCP path against ardo-sim in the instrument namespace: discovery or the
// settings store, the connection polls and the search by name, the login, messages of
// every size in both directions, and the archive download with each of the simulator's
// faults giving its documented result.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "link/wire/dotted_address.h"
#include "link/settings_store.h"
#include "link/tcp_instrument_interface.h"
#include "platform/settings_backend.h"
#include "platform/socket.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/stored_settings.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_builders.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ilink::CTCPInstrumentInterface;
using testnet::Cable;

// The simulator acts on the first byte of a message. With E1 it returns the whole message, that
// byte included, which is why the echo loop overwrites byte 0 after filling the pattern.
constexpr std::uint8_t kEcho = 0xE1;        // the simulator answers with the message itself
constexpr std::uint8_t kSizedReply = 0xE2;  // E2 <uint32 LE n>: n bytes, byte k = k mod 251

// Builds a 32-bit address from four octets. Store and every address check use values built this
// way, so both sides of each comparison use the same byte order.
constexpr auto Ip = ilink::Ipv4Address;

// The name the link presents at login on the ordinary cable, and the one the direct-cable probe
// must match.
std::string OurHostName() {
  std::string name;
  platform::HostName(&name);
  return name;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which the
// archive test catches before it compares.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test writes the instrument's name and address into a settings store under its own
// configuration directory. It then starts simulators as it needs them. The link is made lazily by
// Link and replaced by resetting link_.
class TcpSim : public testnet::OrdinaryNetworkFixture {
 protected:
  void SetUp() override {
    OrdinaryNetworkFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // XDG_CONFIG_HOME stays pointed at dir_ until TearDown resets env_, which happens after the
    // link and the simulator are gone.
    env_ = std::make_unique<testnet::ScopedEnv>("XDG_CONFIG_HOME", dir_.path().string());
    // The right address is stored by default, so Connect finds the instrument without a search by
    // name unless a test stores another address.
    Store(instrument());
  }
  void TearDown() override {
    link_.reset();
    // The simulator's output is printed only after a failure, and it has to be read before sim_ is
    // reset.
    if (HasFailure() && sim_) std::printf("ardo-sim said:\n%s\n", sim_->Output().c_str());
    sim_.reset();
    env_.reset();
    OrdinaryNetworkFixture::TearDown();
  }

  // Static so that a test can overwrite the stored address before any simulator starts. The name
  // QX1 is what the login statistics expect on the ordinary cable.
  static void Store(std::uint32_t address) {
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(u"QX1")));
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(address)));
  }
  static std::optional<std::uint32_t> StoredAddress() { return testsettings::StoredInstrumentAddress(); }

  // A fresh simulator with these extra options (a previous one is stopped first).
  void StartSim(std::vector<std::string> args) {
    sim_.reset();
    // Each simulator gets a new state directory. The statistics file then holds only this
    // simulator's counters, and the served archive lands in its own state folder.
    state_ = std::make_unique<testnet::TempDir>();
    args.insert(args.end(), {"--stats", (state_->path() / "stats.txt").string(), "--state",
                             (state_->path() / "state").string(), "--prepare-seconds", "0"});
    std::string error;
    sim_ = testnet::StartSimulator(pair(), args, {}, &error);
    ASSERT_NE(sim_, nullptr) << error;
  }

  // Reads one snapshot at once. For a counter that is written after the reply, use StatIs, which
  // waits up to kExchange.
  std::map<std::string, std::string> Stats() const { return testfiles::ReadKeyValues(StatsFile()); }
  // For a counter that follows the last reply: the simulator writes it after the reply.
  bool StatIs(const std::string& key, const std::string& value) const {
    return testfiles::WaitForKeyValue(StatsFile(), key, value, testing_limits::kExchange);
  }
  std::filesystem::path StatsFile() const { return state_->path() / "stats.txt"; }

  CTCPInstrumentInterface& Link() {
    // Made on first use, so a test that reset link_ gets a fresh link for its next Connect.
    if (!link_) link_ = std::make_unique<CTCPInstrumentInterface>();
    return *link_;
  }

  // Prepares the archive and polls its status until it is ready.
  void PrepareArchive() {
    // Request 1D with two zero bytes. The reply must echo 1D and carry 00 to show that preparing
    // started.
    const std::uint8_t prepare[] = {0x1D, 0x00, 0x00};
    std::uint8_t reply[8] = {};
    std::uint32_t length = 0;
    ASSERT_EQ(Link().Transact(prepare, sizeof(prepare), reply, &length, sizeof(reply)), 0);
    ASSERT_EQ(reply[0], 0x1D);
    ASSERT_EQ(reply[1], 0x00);
    const std::uint8_t status[] = {0x18};
    // Status 18 is polled until its second byte is no longer 07, and only 00 then counts as ready.
    // A failed Transact inside the poll is recorded as a failure, but the poll goes on until
    // WaitUntil gives up.
    const bool ended = testwait::WaitUntil([&] {
      EXPECT_EQ(Link().Transact(status, 1, reply, &length, sizeof(reply)), 0);
      return reply[1] != 0x07;
    });
    ASSERT_TRUE(ended) << "the archive never became ready";
    ASSERT_EQ(reply[1], 0x00) << "status after preparing";
  }

  testnet::TempDir dir_;
  std::unique_ptr<testnet::ScopedEnv> env_;
  std::unique_ptr<testnet::TempDir> state_;
  std::unique_ptr<testnet::Process> sim_;
  std::unique_ptr<CTCPInstrumentInterface> link_;
};

TEST_F(TcpSim, MessagesOfEverySizeTravelBothWays) {
  StartSim({});
  ASSERT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  Bytes reply(64 * 1024);
  std::uint32_t length = 0;

  // The empty message is request 00, which the instrument does not know.
  const std::uint8_t none = 0;
  // A zero-length send still passes a valid pointer. The simulator answers the empty message with
  // 00 FF.
  ASSERT_EQ(Link().Transact(&none, 0, reply.data(), &length, 16), 0);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + length), (Bytes{0x00, 0xFF}));

  // The sizes sit on both sides of the 8192-byte frame. 8192 ends with an empty frame, 8193 needs
  // a one-byte second frame, and 3*8192+5 takes four frames.
  for (const std::size_t size : {1u, 2u, 8191u, 8192u, 8193u, 3u * 8192u + 5u}) {
    Bytes message(size);
    // Byte k is k*7+size mod 256, so messages of different sizes differ. Byte 0 is then set to E1.
    for (std::size_t k = 0; k < size; ++k) message[k] = static_cast<std::uint8_t>(k * 7 + size);
    message[0] = kEcho;
    ASSERT_EQ(Link().Transact(message.data(), static_cast<std::uint32_t>(size), reply.data(), &length,
                              static_cast<std::uint32_t>(reply.size())),
              0)
        << size;
    ASSERT_EQ(length, size);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), reply.begin())) << size;
  }

  for (const std::uint32_t size : {0u, 1u, 8191u, 8192u, 8193u, 40000u}) {
    // Each reply byte k must equal k mod 251. Because 251 is prime, a lost or misplaced frame
    // shows up as mismatches.
    const Bytes request = testwire::SizedReplyRequest(size);
    ASSERT_EQ(Link().Transact(request.data(), static_cast<std::uint32_t>(request.size()), reply.data(), &length,
                              static_cast<std::uint32_t>(reply.size())),
              0)
        << size;
    ASSERT_EQ(length, size);
    std::uint32_t wrong = 0;
    for (std::uint32_t k = 0; k < size; ++k) wrong += reply[k] != k % 251;
    EXPECT_EQ(wrong, 0u) << size;
  }

  // Larger than the capacity: the full length, and only the frames that fit.
  const std::uint8_t big[] = {kSizedReply, 0x20, 0x4E, 0, 0};  // 20000 bytes
  // The request's size is little-endian: 20 4E is 0x4E20, which is 20000. That is three frames,
  // and only the first two (16384 bytes) fit in this buffer.
  Bytes exact(16384);
  ASSERT_EQ(Link().Transact(big, sizeof(big), exact.data(), &length, 16384), 0);
  // length reports the reply's full 20000 bytes, although only 16384 were copied.
  EXPECT_EQ(length, 20000u);
  std::uint32_t wrong = 0;
  for (std::uint32_t k = 0; k < 16384; ++k) wrong += exact[k] != k % 251;
  EXPECT_EQ(wrong, 0u);
  // The simulator counted no malformed frame across all these exchanges.
  EXPECT_EQ(Stats()["protocol_errors"], "0");
}

TEST_F(TcpSim, LoginOutcomes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::int32_t result;
  } const cases[] = {
      {"accepted", {}, 0},
      {"refused", {"--fault", "refuse-login"}, ilink::kDeviceNotConnected},
      {"wrong echo", {"--fault", "wrong-login-echo"}, ilink::kDeviceNotConnected},
      {"a 1-byte reply", {"--fault", "login-reply-bytes=1"}, 0},
      {"a 3-byte reply", {"--fault", "login-reply-bytes=3"}, ilink::kDeviceNotConnected},
  };
  // Each case restarts the simulator with its fault and drops the old link, so the counters start
  // from zero and Connect runs on a new link.
  for (const Case& c : cases) {
    StartSim(c.args);
    link_.reset();
    EXPECT_EQ(Link().Connect(1), c.result) << c.what << ": " << Link().lastConnectError();
    EXPECT_EQ(Link().connected(), c.result == 0) << c.what;
    // login counts the attempt even when it is refused. locate stays 0 because the stored address
    // was right from the start.
    std::map<std::string, std::string> stats = Stats();
    EXPECT_EQ(stats["login"], "1") << c.what;
    EXPECT_EQ(stats["last_login_name"], "QX1") << c.what;
    EXPECT_EQ(stats["last_login_host"], OurHostName()) << c.what;
    EXPECT_EQ(stats["locate"], "0") << c.what;
  }
}

TEST_F(TcpSim, AStaleStoredAddressIsFoundByNameAndRewritten) {
  Store(Ip(198, 51, 100, 77));
  StartSim({});
  EXPECT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  EXPECT_TRUE(StatIs("locate", "1"));
  // The address the search found is written back over the stale one.
  EXPECT_EQ(StoredAddress(), pair().instrumentAddress());
  EXPECT_EQ(Stats()["login_accepted"], "1");
}

TEST_F(TcpSim, ADelayedAcceptIsFollowedByASearchAndThenByNewPolls) {
  // The port opens only once the host has searched for the instrument by name: the first
  // 12 polls run out however long they take, the search finds the same address, and the
  // second round connects.
  StartSim({"--fault", "accept-after-locate"});
  EXPECT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  EXPECT_TRUE(StatIs("locate", "1"));

  // Closed far longer than two rounds of polls: the second search ends the attempt.
  link_.reset();
  // A 3000 ms accept delay keeps the port closed past both rounds of polls.
  StartSim({"--fault", "accept-delay-ms=3000"});
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  EXPECT_TRUE(StatIs("locate", "2"));
  // No TCP connection was ever accepted.
  EXPECT_EQ(Stats()["connections"], "0");
}

TEST_F(TcpSim, TheArchiveArrivesAsTheInstrumentBuiltIt) {
  // Six logs of about 20K each make an archive of several frames.
  StartSim({"--sample-logs", "6", "--sample-log-size", "20K"});
  ASSERT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  PrepareArchive();
  const std::filesystem::path saved = dir_.path() / "saved.zip";
  std::FILE* file = std::fopen(saved.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Link().DownloadToFile(file), 0);
  std::fclose(file);
  // archive.zip under the state directory is what the simulator served. It is compared byte for
  // byte with the saved file.
  const Bytes served = ReadFile(state_->path() / "state" / "archive.zip");
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(ReadFile(saved), served);
  // StatIs waits, since this counter is written after the last reply.
  EXPECT_TRUE(StatIs("downloads_completed", "1"));
}

TEST_F(TcpSim, EachDownloadFaultGivesItsDocumentedResult) {
  struct Case {
    const char* fault;
    std::int32_t result;
  } const cases[] = {
      {"drop-after-frame=2", ilink::kCannotReadResponse},
      {"stall-after-frame=2", ilink::kCannotReadResponse},
      {"wrong-index-at=2", ilink::kDownloadFrameRejected},
      {"host-bit-at=2", ilink::kDownloadFrameRejected},
      {"garbage-before-reply=19", ilink::kCannotReadResponse},
  };
  for (const Case& c : cases) {
    // A 100000-byte archive is 12 full frames plus 1696 bytes, 13 frames in all, so a fault at
    // frame 2 cuts it well short.
    StartSim({"--archive-bytes", "100000", "--fault", c.fault});
    link_.reset();
    ASSERT_EQ(Link().Connect(1), 0) << c.fault << ": " << Link().lastConnectError();
    PrepareArchive();
    std::uint64_t received = 0;
    const std::int32_t result = Link().DownloadToFile([&](const std::uint8_t*, std::size_t length) {
      received += length;
      return true;
    });
    EXPECT_EQ(result, c.result) << c.fault;
    // Fewer than 100000 bytes reached the sink, whatever the fault.
    EXPECT_LT(received, 100000u) << c.fault;
    EXPECT_EQ(Stats()["downloads_completed"], "0") << c.fault;
  }
}

// ---------------------------------------------------------------- direct cable

class TcpSimDirect : public TcpSim {
 protected:
  // Chosen once for the suite, so every test here runs on the direct cable.
  static void SetUpTestSuite() { UsePair(Cable::kDirect); }
};

TEST_F(TcpSimDirect, DiscoversTheInstrumentAndLogsInWithThePairedHostName) {
  // This address differs from the instrument's. The check at the end shows the store was left as
  // it was while discovery found the instrument.
  Store(Ip(198, 51, 100, 9));  // not read on a direct cable
  StartSim({"--name", "QX7", "--host-name", "qx7-lab", "--paired-host", "paired-pc"});
  EXPECT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  // The name, host name, paired host and address all come from discovery and login, and they match
  // the simulator's options.
  EXPECT_STREQ(Link().instrumentName(), "QX7");
  EXPECT_STREQ(Link().instrumentHostName(), "qx7-lab");
  EXPECT_STREQ(Link().pairedHostName(), "paired-pc");
  EXPECT_EQ(Link().instrumentAddress(), pair().instrumentAddress());
  std::map<std::string, std::string> stats = Stats();
  EXPECT_EQ(stats["discover"], "1");
  // On the direct cable the login presents the paired host name the instrument reported, not this
  // computer's name.
  EXPECT_EQ(stats["last_login_host"], "paired-pc");
  EXPECT_EQ(stats["last_login_name"], "QX7");
  EXPECT_EQ(StoredAddress(), Ip(198, 51, 100, 9)) << "the store is left alone";
}

TEST_F(TcpSimDirect, AFailedLoginIsMinus18OnlyWhileTheProbeAnswers) {
  // The probe presents this computer's host name: it answers when that is the paired one.
  StartSim({"--paired-host", OurHostName(), "--fault", "refuse-login"});
  // The probe answered, so the refused login gives kLoginFailedInstrumentAnswers instead of plain
  // kDeviceNotConnected.
  EXPECT_EQ(Link().Connect(1), ilink::kLoginFailedInstrumentAnswers) << Link().lastConnectError();
  EXPECT_TRUE(StatIs("probe", "1"));

  link_.reset();
  // The probe is still sent once, but another-pc is not this computer, so the result is
  // kDeviceNotConnected.
  StartSim({"--paired-host", "another-pc", "--fault", "refuse-login"});
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  EXPECT_TRUE(StatIs("probe", "1"));

  link_.reset();
  // Without a reply to discovery, no connection is ever made.
  StartSim({"--fault", "no-reply-to=discover"});
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  EXPECT_EQ(Stats()["connections"], "0");
}

}  // namespace
