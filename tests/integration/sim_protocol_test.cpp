// ardo-sim as a whole instrument, in a namespace of its own, spoken to by a small raw
// client in the host namespace (platform sockets and the wire codecs only, never the
// host's link classes), so that the simulator is checked against the wire formats
// themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/wire/ii_codec.h"
#include "link/wire/login_codec.h"
#include "link/wire/login_table.h"
#include "link/wire/zu_codec.h"
#include "platform/settings_backend.h"
#include "platform/socket.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_builders.h"

namespace {
namespace fs = std::filesystem;
namespace ii = ilink::ii;
namespace zu = ilink::zu;
namespace login = ilink::login;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Milliseconds left before `until`, clamped to zero once it has passed. Without the clamp, a
// negative count cast to uint32 would become a very long wait.
std::uint32_t RemainingMs(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

// Binary mode keeps the bytes exactly as stored, which the byte-for-byte archive comparison needs.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The discovery side of a host: port 23125, as the host's UDP link binds it.
class UdpPeer {
 public:
  // All four steps must succeed. Broadcast is needed to send to the subnet broadcast address.
  // Non-blocking mode makes Receive do all its waiting in WaitReadable, bounded by its deadline.
  bool Open() {
    platform::SocketStatus status;
    socket_ = platform::Socket::OpenUdp(&status);
    return socket_.valid() && socket_.SetBroadcast(true).ok() && socket_.SetNonBlocking(true).ok() &&
           socket_.Bind(0, zu::kPort).ok();
  }
  // `to` is the IP address the datagram is sent to, while the two fields go into the ZU header.
  // Tests vary them separately, for example broadcasting a request whose header names another
  // instrument.
  bool Send(std::uint32_t to, std::uint32_t destination_field, std::uint32_t source_field,
            const Bytes& payload) {
    const Bytes datagram = testwire::Datagram(destination_field, source_field, payload);
    std::size_t sent = 0;
    return socket_.SendTo(datagram.data(), datagram.size(), to, zu::kPort, &sent).ok();
  }
  // The next datagram addressed to `destination` (our own broadcasts come back to us and
  // are skipped); raw datagrams that are no ZU are counted in *strays.
  std::optional<Bytes> Receive(std::uint32_t destination, milliseconds limit, int* strays = nullptr,
                               zu::DatagramHeader* header_out = nullptr) {
    // The deadline is fixed once for the whole loop, so datagrams that are skipped or counted as
    // strays never stretch the total wait beyond `limit`.
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      // The result is ignored: on a timeout the non-blocking ReceiveFrom below fails, and the loop
      // goes back to check the deadline.
      socket_.WaitReadable(RemainingMs(until));
      Bytes buffer(2048);
      std::size_t received = 0;
      std::uint32_t from = 0;
      if (!socket_.ReceiveFrom(buffer.data(), buffer.size(), &received, &from).ok()) continue;
      std::uint32_t count = static_cast<std::uint32_t>(received);
      Bytes out(zu::kMaxDatagram);
      zu::DatagramHeader header;
      // Anything that ExtractDatagram does not return as a whole ZU datagram counts as a stray.
      // StrayDatagramsComeBeforeTheReply depends on this count being exactly the number the
      // simulator sent.
      if (zu::ExtractDatagram(buffer.data(), &count, out.data(), &header) != zu::ExtractResult::kDatagram) {
        if (strays) ++*strays;
        continue;
      }
      // Our own broadcast comes back to this socket with the broadcast address as its destination
      // field. It is a valid ZU datagram, so it is dropped here without being counted as a stray.
      if (header.destination != destination) continue;
      if (header_out) *header_out = header;
      // Only the payload is returned: `header.length` bytes taken from just after the ZU header.
      return Bytes(out.begin() + zu::kHeaderSize, out.begin() + zu::kHeaderSize + header.length);
    }
    return std::nullopt;
  }

 private:
  platform::Socket socket_;
};

// The TCP side of a host, blocking with a receive time limit: frames out, acknowledgements
// awaited, reply frames checked for magic, direction bits and index, and acknowledged.
class TcpPeer {
 public:
  // The receive timeout of kExchange bounds every Receive in Fill and ClosedByPeer. No-delay makes
  // the one-byte acknowledgements go out at once instead of being held back.
  bool Connect(std::uint32_t address) {
    platform::SocketStatus status;
    socket_ = platform::Socket::OpenTcp(&status);
    if (!socket_.valid()) return false;
    if (!socket_.Connect(address, ii::kPort).ok()) return false;
    return socket_.SetNoDelay(true).ok() &&
           socket_.SetReceiveTimeout(static_cast<std::uint32_t>(testing_limits::kExchange.count())).ok();
  }
  void Close() { socket_.Close(); }

  bool SendRaw(const Bytes& bytes) { return socket_.SendAll(bytes.data(), bytes.size()).ok(); }

  // After every frame except the last, the instrument must answer with a single kAck byte before
  // the next frame is sent. The answer to the last frame is the reply itself, which is left for
  // ReceiveMessage. A closed connection or any other byte makes this return false.
  bool SendMessage(const Bytes& message) {
    const std::vector<Bytes> frames = testwire::MessageFrames(ii::Sender::kHost, message);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!SendRaw(frames[i])) return false;
      if (i + 1 < frames.size()) {
        if (!Fill(1) || rx_[0] != ii::kAck) return false;
        // The acknowledgement is taken off the front, so rx_ starts with the next incoming byte
        // again.
        rx_.erase(rx_.begin());
      }
    }
    return true;
  }

  // One whole reply; nothing (with the reason) when it breaks a rule or does not come.
  std::optional<Bytes> ReceiveMessage(std::string* why = nullptr) {
    // Reply frames must arrive with index 0, 1, 2 and so on. Their payloads are joined in order,
    // and the first frame without kFlagMore ends the message.
    Bytes message;
    for (std::uint32_t index = 0;; ++index) {
      auto fail = [&](const std::string& reason) -> std::optional<Bytes> {
        if (why) *why = reason;
        return std::nullopt;
      };
      ii::FrameHeader header;
      ii::ExtractResult held = ii::ExtractResult::kNothing;
      // PeekFrame reports kNothing while rx_ holds less than a whole frame. Each round asks Fill
      // for at least one more byte, and Fill may read up to 16384 at once.
      while ((held = ii::PeekFrame(rx_.data(), static_cast<std::uint32_t>(rx_.size()), &header)) ==
             ii::ExtractResult::kNothing) {
        if (!Fill(rx_.size() + 1)) return fail("no whole frame");
      }
      if (held == ii::ExtractResult::kDiscarded) return fail("bad magic or length");
      // A reply frame must carry the from-instrument flag and must not carry the from-host flag.
      if ((header.flags & ii::kFlagFromInstrument) == 0 || (header.flags & ii::kFlagFromHost) != 0) {
        return fail("flags " + std::to_string(header.flags));
      }
      // The expected index is cut to 16 bits, as the header field is, so it wraps after 65536
      // frames.
      if (header.index != static_cast<std::uint16_t>(index)) {
        return fail("index " + std::to_string(header.index));
      }
      // The whole frame, header plus payload, is removed from the front of rx_ so that the next
      // frame starts at offset zero.
      const auto size = static_cast<long>(ii::kHeaderSize + header.length);
      message.insert(message.end(), rx_.begin() + ii::kHeaderSize, rx_.begin() + size);
      rx_.erase(rx_.begin(), rx_.begin() + size);
      if ((header.flags & ii::kFlagMore) == 0) return message;
      // The instrument must wait for this frame's acknowledgement before sending more. Any byte
      // already buffered means it did not wait.
      if (!rx_.empty()) return fail("bytes after a frame before its acknowledgement");
      const Bytes ack{ii::kAck};
      if (!SendRaw(ack)) return fail("acknowledging");
    }
  }

  std::optional<Bytes> Exchange(const Bytes& request) {
    if (!SendMessage(request)) return std::nullopt;
    return ReceiveMessage();
  }

  // True when the instrument closes the connection (within the receive limit).
  bool ClosedByPeer() {
    // Incoming bytes are read and thrown away until the stream ends, which returns true. A receive
    // timeout (kWouldBlock) returns false. Any other socket error, such as a reset, also counts as
    // closed.
    for (;;) {
      std::uint8_t byte = 0;
      std::size_t received = 0;
      const platform::SocketStatus status = socket_.Receive(&byte, 1, &received);
      if (!status.ok()) return status.error != platform::SocketError::kWouldBlock;
      if (received == 0) return true;
    }
  }

 private:
  // Blocks until rx_ holds at least `wanted` bytes. Returns false on a socket error, on the
  // receive timeout, or when the peer closes (zero bytes read).
  bool Fill(std::size_t wanted) {
    while (rx_.size() < wanted) {
      std::uint8_t buffer[16384];
      std::size_t received = 0;
      if (!socket_.Receive(buffer, sizeof buffer, &received).ok() || received == 0) return false;
      rx_.insert(rx_.end(), buffer, buffer + received);
    }
    return true;
  }

  platform::Socket socket_;
  Bytes rx_;
};

using testwire::LoginRequest;
using testwire::NameRequest;

// Text from `offset` up to the first zero byte, or to the end if there is none. For example,
// {'a','b',0,'c'} at offset 0 gives "ab". An offset at or past the end gives an empty string.
std::string TextAt(const Bytes& bytes, std::size_t offset) {
  if (offset >= bytes.size()) return {};
  const auto end = std::find(bytes.begin() + static_cast<long>(offset), bytes.end(), 0);
  return std::string(bytes.begin() + static_cast<long>(offset), end);
}

// The blob of --archive-bytes: splitmix64 from the simulator's fixed seed, low byte first.
Bytes ExpectedBlob(std::size_t size) {
  // Each splitmix64 output fills eight bytes. When the size is not a multiple of eight, the last
  // output is cut short: size 10 takes eight bytes from the first output and the two low bytes of
  // the second.
  Bytes out(size);
  // This must equal the simulator's seed, or BlobArchiveStreamsWithFixedMemory fails on the very
  // first byte.
  std::uint64_t state = 0x4152443053494D31ull;
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
      out[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
    }
  }
  return out;
}

class SimProtocolTest : public testnet::OrdinaryNetworkFixture {
 protected:
  // The table is read once for the whole suite. If loading fails, the error text is dropped and
  // table_ keeps its initial contents.
  static void SetUpTestSuite() {
    OrdinaryNetworkFixture::SetUpTestSuite();
    std::string error;
    const auto table = ilink::LoadLoginTableFrom(fs::path(TRESSEL_SOURCE_DIR) / "resources" / "login-table.bin",
                                                 &error);
    if (table) table_ = *table;
  }
  void SetUp() override {
    OrdinaryNetworkFixture::SetUp();
    // Returns early when the base fixture skipped or failed, so no logs folder is created.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(logs());
  }
  void TearDown() override {
    // Every test that started the simulator also requires it to exit with status 0. An error exit
    // during any test therefore fails that test, and the simulator's output is shown.
    if (sim_) {
      const int status = sim_->Stop();
      EXPECT_EQ(status, 0) << sim_->Output();
      sim_.reset();
    }
    OrdinaryNetworkFixture::TearDown();
  }

  fs::path logs() const { return dir_.path() / "logs"; }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path stats() const { return dir_.path() / "stats.txt"; }

  // Starts the simulator with its logs, state and counters in this test's folder.
  void Start(std::vector<std::string> args, const testnet::Environment& env = {}) {
    // The 0.3 s default preparation lasts longer than one 100 ms poll interval, so Retrieve sees
    // at least one 07 status before 00. ArchiveOfNewLogsThenOfAllLogs checks for that.
    args.push_back("--verbose");
    if (std::find(args.begin(), args.end(), "--prepare-seconds") == args.end()) {
      args.push_back("--prepare-seconds");
      args.push_back("0.3");
    }
    args.push_back("--logs");
    args.push_back(logs().string());
    args.push_back("--state");
    args.push_back(state().string());
    args.push_back("--stats");
    args.push_back(stats().string());
    std::string error;
    sim_ = testnet::StartSimulator(pair(), args, env, &error);
    ASSERT_NE(sim_, nullptr) << error;
  }
  void Restart(std::vector<std::string> args) {
    // The new process is given the same logs, state and stats paths. This is how remembered
    // uploads survive a restart.
    ASSERT_NE(sim_, nullptr);
    ASSERT_EQ(sim_->Stop(), 0);
    sim_.reset();
    Start(std::move(args));
  }

  std::map<std::string, std::string> Stats() const { return testfiles::ReadKeyValues(stats()); }
  // Counters are written after the reply went out: wait (bounded) for the value.
  bool StatIs(const std::string& key, const std::string& value) const {
    // This polls the counters file until the key has the value or kExchange runs out. A counter
    // still lagging behind the reply is not read as wrong.
    return testfiles::WaitForKeyValue(stats(), key, value, testing_limits::kExchange);
  }

  void LogIn(TcpPeer& peer) {
    // F0 00 is the accepted reply. Refusals come back as F0 01, as LoginVersionsAndRefusals shows.
    ASSERT_TRUE(peer.Connect(instrument()));
    const auto reply = peer.Exchange(LoginRequest(table_, "QX1", "host-a"));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(*reply, (Bytes{0xF0, 0x00}));
  }
  // Prepare, poll the status every 100 ms until it is not 07, download.
  std::optional<Bytes> Retrieve(TcpPeer& peer, bool include_previous, int* preparing_polls) {
    // The third byte of the request carries include_previous as 0 or 1. Any reply other than 1D 00
    // ends the retrieval with nothing.
    const auto prepared = peer.Exchange({0x1D, 0x00, static_cast<std::uint8_t>(include_previous)});
    if (prepared != Bytes{0x1D, 0x00}) return std::nullopt;
    *preparing_polls = 0;
    // The kExchange deadline bounds the whole polling loop. A simulator that stays at 07 longer
    // than that makes Retrieve return nothing instead of polling for ever.
    const auto until = Clock::now() + testing_limits::kExchange;
    for (;;) {
      const auto status = peer.Exchange({0x18});
      // A missing reply, a reply that is not two bytes long, or a status other than 07 or 00 also
      // ends it with nothing.
      if (!status || status->size() != 2) return std::nullopt;
      if ((*status)[1] == 0x00) break;
      if ((*status)[1] != 0x07 || Clock::now() > until) return std::nullopt;
      ++*preparing_polls;
      std::this_thread::sleep_for(milliseconds(100));
    }
    // The reply to the final request is the whole archive, reassembled from its frames by
    // ReceiveMessage.
    return peer.Exchange({0x19});
  }
  // The archive's entry names, read by the zip tool; nothing when it is no valid zip.
  std::optional<std::vector<std::string>> ZipEntries(const Bytes& archive) {
    // The archive always goes to the same downloaded.zip. ZipEntry reads that file, so its names
    // refer to the archive last passed here. `unzip -tq` checks integrity first, and `unzip -Z1`
    // then lists one entry name per line.
    const fs::path file = dir_.path() / "downloaded.zip";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<long>(archive.size()));
    std::string output;
    if (!testnet::RunProgram({"unzip", "-tq", file.string()}, &output)) return std::nullopt;
    if (!testnet::RunProgram({"unzip", "-Z1", file.string()}, &output)) return std::nullopt;
    std::vector<std::string> names;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }
  std::string ZipEntry(const std::string& name) {
    std::string output;
    EXPECT_TRUE(testnet::RunProgram({"unzip", "-p", (dir_.path() / "downloaded.zip").string(), name}, &output));
    return output;
  }

  // Static, so every test in the suite shares the table loaded in SetUpTestSuite.
  static inline login::LoginTable table_{};
  testnet::TempDir dir_;
  std::unique_ptr<testnet::Process> sim_;
};

TEST_F(SimProtocolTest, DiscoveryAnswersTheThreeRequests) {
  // The simulator's host name, instrument name and paired host are set here so the discovery reply
  // can be checked field by field.
  ASSERT_NO_FATAL_FAILURE(Start({"--name", "QX1", "--host-name", "qx1-lab", "--paired-host", "desk-7"}));
  UdpPeer peer;
  ASSERT_TRUE(peer.Open());

  // A discovery request sent to the subnet broadcast address, with the broadcast address in its
  // destination field and the host as source.
  ASSERT_TRUE(peer.Send(pair().broadcastAddress(), pair().broadcastAddress(), host(), {zu::kDiscoverRequest}));
  zu::DatagramHeader header;
  auto reply = peer.Receive(host(), testing_limits::kExchange, nullptr, &header);
  ASSERT_TRUE(reply.has_value()) << sim_->Output();
  ASSERT_EQ(reply->size(), 203u);
  EXPECT_EQ(header.source, instrument());
  EXPECT_EQ((*reply)[0], 0x02);
  EXPECT_EQ(zu::NameFromField(reply->data() + 1), "qx1-lab");
  // The address sits at byte 65 of the 203-byte reply, in network order, between the name fields
  // at 1 and 71.
  EXPECT_EQ(zu::ReadNetworkOrder(reply->data() + 65), instrument())
      << "the address of its first non-loopback adapter";
  EXPECT_EQ(zu::NameFromField(reply->data() + 71), "QX1");
  EXPECT_EQ(zu::NameFromField(reply->data() + 135), "desk-7");

  ASSERT_TRUE(peer.Send(pair().broadcastAddress(), pair().broadcastAddress(), host(),
                        NameRequest(zu::kLocateByName, "QX1", "host-a")));
  reply = peer.Receive(host(), testing_limits::kExchange);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (Bytes{0x04, 0x00, 198, 51, 100, 2}));
  ASSERT_TRUE(peer.Send(pair().broadcastAddress(), pair().broadcastAddress(), host(),
                        NameRequest(zu::kLocateByName, "QX2", "host-a")));
  reply = peer.Receive(host(), testing_limits::kExchange);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)[1], 1) << "another name is not found";

  // Probes are sent straight to the instrument's address, not broadcast. Only the paired host name
  // "desk-7" gets 00 00.
  ASSERT_TRUE(peer.Send(instrument(), instrument(), host(), NameRequest(zu::kProbe, "QX1", "desk-7")));
  reply = peer.Receive(host(), testing_limits::kExchange);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (Bytes{0x00, 0x00}));
  ASSERT_TRUE(peer.Send(instrument(), instrument(), host(), NameRequest(zu::kProbe, "QX1", "other")));
  reply = peer.Receive(host(), testing_limits::kExchange);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)[1], 1) << "a host other than the paired one";

  // Meant for another instrument: no answer.
  ASSERT_TRUE(peer.Send(pair().broadcastAddress(), 0xC6336409, host(), {zu::kDiscoverRequest}));
  EXPECT_FALSE(peer.Receive(host(), milliseconds(300)).has_value());

  // The request for another instrument is counted under udp_ignored, not discover, so discover
  // stays at one.
  EXPECT_TRUE(StatIs("discover", "1"));
  EXPECT_TRUE(StatIs("locate", "2"));
  EXPECT_TRUE(StatIs("probe", "2"));
  EXPECT_TRUE(StatIs("udp_ignored", "1"));
}

TEST_F(SimProtocolTest, StrayDatagramsComeBeforeTheReply) {
  // The fault makes the simulator send two datagrams that are not ZU before its reply. Receive
  // skips them and counts them.
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "stray-datagrams=2"}));
  UdpPeer peer;
  ASSERT_TRUE(peer.Open());
  ASSERT_TRUE(peer.Send(pair().broadcastAddress(), pair().broadcastAddress(), host(), {zu::kDiscoverRequest}));
  int strays = 0;
  const auto reply = peer.Receive(host(), testing_limits::kExchange, &strays);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 203u);
  EXPECT_EQ(strays, 2);
}

TEST_F(SimProtocolTest, LoginVersionsAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(Start({"--software-version", "4.109.3", "--console-version", "2.15"}));
  TcpPeer peer;
  ASSERT_TRUE(peer.Connect(instrument()));
  // Before any login, an info request gets 02 FE rather than the info.
  EXPECT_EQ(peer.Exchange({0x02}), (Bytes{0x02, 0xFE})) << "not logged in yet";
  EXPECT_EQ(peer.Exchange(LoginRequest(table_, "QX9", "host-a")), (Bytes{0xF0, 0x01}));
  login::LoginTable wrong{};  // every entry differs from the shared table's
  for (std::size_t i = 0; i < wrong.size(); ++i) wrong[i] = static_cast<std::uint8_t>(~table_[i]);
  // A login with the right name is still refused when the request is built from a different table.
  // Together with the wrong name, that makes two refusals.
  EXPECT_EQ(peer.Exchange(LoginRequest(wrong, "QX1", "host-a")), (Bytes{0xF0, 0x01}));
  EXPECT_EQ(peer.Exchange(LoginRequest(table_, "QX1", "host-a")), (Bytes{0xF0, 0x00}));

  const auto info = peer.Exchange({0x02});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size(), 387u);
  // Both version strings are read as zero-terminated text at fixed offsets: 67 in the 387-byte
  // info reply and 13 in the 519-byte console reply.
  EXPECT_EQ(TextAt(*info, 67), "4.109.3");
  const auto console = peer.Exchange({0x0C, 0x00, 0x11, 0x22, 0x05, 0x00, 'v', 'e', 'r', '\r', 0});
  ASSERT_TRUE(console.has_value());
  EXPECT_EQ(console->size(), 519u);
  EXPECT_EQ(TextAt(*console, 13), "2.15");

  EXPECT_TRUE(StatIs("login_refused", "2"));
  EXPECT_TRUE(StatIs("login_accepted", "1"));
  EXPECT_EQ(Stats()["last_login_host"], "host-a");
}

TEST_F(SimProtocolTest, RefusedLoginFault) {
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "refuse-login"}));
  TcpPeer peer;
  ASSERT_TRUE(peer.Connect(instrument()));
  EXPECT_EQ(peer.Exchange(LoginRequest(table_, "QX1", "h")), (Bytes{0xF0, 0x01}));
  EXPECT_EQ(peer.Exchange({0x02}), (Bytes{0x02, 0xFE}));
}

TEST_F(SimProtocolTest, ArchiveOfNewLogsThenOfAllLogs) {
  // The simulator is started with three sample logs.
  ASSERT_NO_FATAL_FAILURE(Start({"--sample-logs", "3"}));
  TcpPeer peer;
  ASSERT_NO_FATAL_FAILURE(LogIn(peer));
  int preparing = 0;
  auto archive = Retrieve(peer, false, &preparing);
  ASSERT_TRUE(archive.has_value()) << sim_->Output();
  EXPECT_GE(preparing, 1) << "status 07 before 00";
  const std::string served = ReadText(state() / "archive.zip");
  // The download must match, byte for byte, the archive.zip the simulator left in its state
  // folder.
  EXPECT_TRUE(*archive == Bytes(served.begin(), served.end()))
      << "byte for byte the archive the simulator built";
  EXPECT_EQ(ZipEntries(*archive),
            (std::vector<std::string>{"sample-0001.log", "sample-0002.log", "sample-0003.log"}));
  EXPECT_EQ(ZipEntry("sample-0002.log"), ReadText(logs() / "sample-0002.log"));
  EXPECT_TRUE(StatIs("downloads_completed", "1"));
  EXPECT_TRUE(StatIs("uploaded_logs", "3"));

  // A file written into the logs folder while the simulator runs counts as a new log at the next
  // prepare. Only it is returned, because the first three are already uploaded.
  std::ofstream(logs() / "extra.log") << "a new log\n";
  archive = Retrieve(peer, false, &preparing);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(ZipEntries(*archive), (std::vector<std::string>{"extra.log"}));
  EXPECT_EQ(ZipEntry("extra.log"), "a new log\n");

  // With include_previous set, all four logs come back, including ones already counted as
  // uploaded.
  archive = Retrieve(peer, true, &preparing);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(ZipEntries(*archive)->size(), 4u) << "the flag asks for every log";

  // A second run with the same state remembers what was uploaded.
  std::ofstream(logs() / "later.log") << "after the restart\n";
  ASSERT_NO_FATAL_FAILURE(Restart({}));
  TcpPeer again;
  ASSERT_NO_FATAL_FAILURE(LogIn(again));
  archive = Retrieve(again, false, &preparing);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(ZipEntries(*archive), (std::vector<std::string>{"later.log"}));
}

// The archive is 64 MiB, built from a pseudo-random blob rather than from log files.
TEST_F(SimProtocolTest, BlobArchiveStreamsWithFixedMemory) {
  constexpr std::size_t kSize = 64u << 20;  // 8193 frames
  ASSERT_NO_FATAL_FAILURE(Start({"--archive-bytes", "64M", "--prepare-seconds", "0"}));
  auto high_water_kib = [this] {
    // VmHWM in /proc/<pid>/status is the process's peak resident memory in kB. It is read before
    // and after the download, and the difference shows how much memory the transfer needed.
    std::istringstream in(ReadText("/proc/" + std::to_string(sim_->pid()) + "/status"));
    for (std::string line; std::getline(in, line);) {
      // substr(6) leaves the leading spaces and the " kB" suffix. stol skips the spaces and stops
      // at the unit. If the line is missing, -1 is returned, which the ASSERT_GT below catches.
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1L;
  };
  TcpPeer peer;
  ASSERT_NO_FATAL_FAILURE(LogIn(peer));
  const long before = high_water_kib();
  int preparing = 0;
  const auto archive = Retrieve(peer, false, &preparing);
  ASSERT_TRUE(archive.has_value());
  ASSERT_EQ(archive->size(), kSize);
  EXPECT_TRUE(*archive == ExpectedBlob(kSize)) << "deterministic pseudo-random bytes";
  const long after = high_water_kib();
  ASSERT_GT(before, 0);
  // Growth under 16 MiB while 64 MiB are served shows the whole archive was never held in memory
  // at once.
  EXPECT_LT(after - before, 16 * 1024) << "the archive is generated while streaming";
  EXPECT_TRUE(StatIs("downloads_completed", "1"));
}

TEST_F(SimProtocolTest, BadBytesEndOnlyTheirConnection) {
  // A 500 ms I/O limit lets the half-frame-then-silence connection be dropped quickly.
  ASSERT_NO_FATAL_FAILURE(Start({"--io-timeout-ms", "500"}));
  Bytes oversize{'I', 'I', 0x04, 0, 0, 0xFF, 0xFF};
  const Bytes instrument_frame = testwire::Frame(0x08, 0, {0x02});
  // Each malformed start gets its own connection, and each must be closed by the instrument.
  for (const Bytes& bad : {Bytes{'h', 'e', 'l', 'l', 'o', '\r', '\n'}, oversize, instrument_frame}) {
    TcpPeer peer;
    ASSERT_TRUE(peer.Connect(instrument()));
    ASSERT_TRUE(peer.SendRaw(bad));
    EXPECT_TRUE(peer.ClosedByPeer());
  }
  {
    TcpPeer half;  // half a frame, then gone
    ASSERT_TRUE(half.Connect(instrument()));
    ASSERT_TRUE(half.SendRaw({'I', 'I', 0x04, 0x00}));
  }
  {
    TcpPeer slow;  // half a frame, then silence: dropped after the I/O limit
    ASSERT_TRUE(slow.Connect(instrument()));
    ASSERT_TRUE(slow.SendRaw({'I', 'I', 0x04}));
    EXPECT_TRUE(slow.ClosedByPeer());
  }
  {
    TcpPeer big;  // a message beyond 1 MiB is no request
    ASSERT_NO_FATAL_FAILURE(LogIn(big));
    Bytes huge((1u << 20) + 8193, 0);  // frame 128 crosses the bound and announces more
    huge[0] = 0xE1;
    EXPECT_FALSE(big.SendMessage(huge));
  }
  // After all the bad connections, a fresh one must still log in and get the full 387-byte info
  // reply.
  TcpPeer good;
  ASSERT_NO_FATAL_FAILURE(LogIn(good));
  const auto info = good.Exchange({0x02});
  ASSERT_TRUE(info.has_value()) << sim_->Output();
  EXPECT_EQ(info->size(), 387u);
  EXPECT_TRUE(StatIs("protocol_errors", "4"));
}

TEST_F(SimProtocolTest, ANewConnectionReplacesAnIdleOne) {
  // Started with defaults only.
  ASSERT_NO_FATAL_FAILURE(Start({}));
  TcpPeer first, second;
  ASSERT_NO_FATAL_FAILURE(LogIn(first));
  ASSERT_NO_FATAL_FAILURE(LogIn(second));
  EXPECT_EQ(second.Exchange({0x02})->size(), 387u);
  // The second login takes over, and the earlier idle connection is closed by the instrument.
  EXPECT_TRUE(first.ClosedByPeer());
}

TEST_F(SimProtocolTest, DelayedAcceptRefusesConnectionsForAWhile) {
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "accept-delay-ms=400"}));
  const auto ready = Clock::now();
  TcpPeer early;
  EXPECT_FALSE(early.Connect(instrument())) << "refused right after start-up";
  TcpPeer later;
  ASSERT_TRUE(testwait::WaitUntil([&] { return later.Connect(instrument()); }));
  // The 380 ms bound allows 20 ms of slack against the 400 ms delay, because `ready` is taken only
  // after Start returns.
  EXPECT_GE(Clock::now() - ready, milliseconds(380));
  EXPECT_EQ(later.Exchange(LoginRequest(table_, "QX1", "h")), (Bytes{0xF0, 0x00}));
  later.Close();
  ASSERT_TRUE(StatIs("connections", "1"));
  // Closing the listener after the connection ends happens asynchronously. The pause gives it time
  // before the refusal is checked.
  std::this_thread::sleep_for(milliseconds(100));
  TcpPeer after;
  EXPECT_FALSE(after.Connect(instrument())) << "closed again after the connection ended";
}

TEST_F(SimProtocolTest, AcceptAfterLocateRefusesConnectionsUntilASearchByName) {
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "accept-after-locate"}));
  TcpPeer early;
  EXPECT_FALSE(early.Connect(instrument())) << "refused before any search";
  UdpPeer udp;
  ASSERT_TRUE(udp.Open());
  ASSERT_TRUE(udp.Send(pair().broadcastAddress(), pair().broadcastAddress(), host(),
                       NameRequest(zu::kLocateByName, "QX1", "host-a")));
  // A reply to the search must arrive before connections are accepted.
  ASSERT_TRUE(udp.Receive(host(), testing_limits::kExchange).has_value());
  TcpPeer later;
  ASSERT_TRUE(testwait::WaitUntil([&] { return later.Connect(instrument()); }));
  EXPECT_EQ(later.Exchange(LoginRequest(table_, "QX1", "h")), (Bytes{0xF0, 0x00}));
  later.Close();
  ASSERT_TRUE(StatIs("connections", "1"));
  // Closed again once the connection has ended, until the next search.
  TcpPeer after;
  // Throwaway connects are retried until one is refused, since the listener closes only after the
  // simulator sees the connection end.
  ASSERT_TRUE(testwait::WaitUntil([&] { return !TcpPeer().Connect(instrument()); }));
  EXPECT_FALSE(after.Connect(instrument())) << "closed again after the connection ended";
}

TEST_F(SimProtocolTest, DownloadFaultsActOnTheNamedFrame) {
  ASSERT_NO_FATAL_FAILURE(
      Start({"--archive-bytes", "40000", "--prepare-seconds", "0", "--fault", "drop-after-frame=2"}));
  TcpPeer peer;
  ASSERT_NO_FATAL_FAILURE(LogIn(peer));
  int preparing = 0;
  ASSERT_FALSE(Retrieve(peer, false, &preparing).has_value());
  // Retrieve gets nothing, and the instrument must then close the connection.
  EXPECT_TRUE(peer.ClosedByPeer());
  // The download is counted as started but not as completed.
  EXPECT_TRUE(StatIs("download", "1"));
  EXPECT_EQ(Stats()["downloads_completed"], "0");
}

TEST_F(SimProtocolTest, RegisterOnlyWritesTheSettingsAndExits) {
  const fs::path config = dir_.path() / "config";
  // Run directly rather than through StartSimulator, because with --register-only the process is
  // expected to exit by itself. XDG_CONFIG_HOME points its settings into this test's folder.
  sim_ = std::make_unique<testnet::Process>(pair().instrumentNamespace(), testnet::SimulatorPath(),
                                            std::vector<std::string>{"--register-only", "--name", "QX7",
                                                                     "--host-name", "lab-7"},
                                            testnet::Environment{{"XDG_CONFIG_HOME", config.string()}});
  ASSERT_TRUE(sim_->started());
  EXPECT_EQ(sim_->WaitForExit(testing_limits::kProcess), 0) << sim_->Output();
  sim_.reset();
  // The same XDG_CONFIG_HOME is set for this process, so the platform settings backend reads what
  // the simulator wrote. The .reg file is shown if the key cannot be opened.
  testnet::ScopedEnv env("XDG_CONFIG_HOME", config.string());
  const auto key = platform::SettingsKey::OpenForReading("Software\\Norvale\\Ardo");
  ASSERT_TRUE(key.has_value()) << ReadText(config / "Norvale" / "Ardo.reg");
  EXPECT_EQ(key->Read("strInstrumentName")->data, platform::StringValue(u"QX7").data);
  EXPECT_EQ(key->Read("strInstrumentHostName")->data, platform::StringValue(u"lab-7").data);
  // The address is stored as a DWORD of instrument(), checked for both its data and its type.
  EXPECT_EQ(key->Read("dwInstrumentIPAddress")->data, platform::DwordValue(instrument()).data);
  EXPECT_EQ(key->Read("dwInstrumentIPAddress")->type, platform::SettingsValueType::kDword);
}

TEST_F(SimProtocolTest, StopsPromptlyOnSigtermAndSigint) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  TcpPeer idle;
  // An open, logged-in connection must not keep Stop from returning within one second.
  ASSERT_NO_FATAL_FAILURE(LogIn(idle));  // a connection open does not hold it up
  auto start = Clock::now();
  EXPECT_EQ(sim_->Stop(), 0);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  sim_.reset();

  ASSERT_NO_FATAL_FAILURE(Start({}));
  start = Clock::now();
  // The second start is stopped with SIGINT sent by the kill program. It must also exit with
  // status 0 within one second.
  ASSERT_TRUE(testnet::RunProgram({"kill", "-INT", std::to_string(sim_->pid())}));
  EXPECT_EQ(sim_->WaitForExit(testing_limits::kProcess), 0);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  sim_.reset();
}

}  // namespace
