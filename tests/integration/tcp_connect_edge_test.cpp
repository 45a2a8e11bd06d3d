// Connect at the edges that the ordinary cases do not reach, over real sockets: addresses
// that name no instrument (0.0.0.0 reaches a process on this computer), an address found
// by the search that cannot be stored, and settings that give no address at all. A
// crafted instrument in its own namespace answers as each test scripts it; a "local
// process" listens on port 23124 in the host's namespace, where a connect to 0.0.0.0
// would land.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "link/wire/dotted_address.h"
#include "link/settings_store.h"
#include "link/tcp_instrument_interface.h"
#include "platform/settings_backend.h"
#include "tests/support/tcp_crafted_peer.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/stored_settings.h"
#include "tests/support/tcp_link_fixture.h"
#include "tests/support/test_limits.h"

namespace {

namespace fs = std::filesystem;
using namespace tcppeer;
using ilink::CTCPInstrumentInterface;
using testnet::Cable;

constexpr auto Ip = ilink::Ipv4Address;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A process of this computer listening on port 23124 on every address of the host's
// namespace, loopback included: what a connect to 0.0.0.0 reaches on Linux.
class LocalListener {
 public:
  LocalListener() {
    platform::SocketStatus status;
    socket_ = platform::Socket::OpenTcp(&status);
    ok_ = socket_.valid() && socket_.SetReuseAddress(true).ok() && socket_.Bind(0, ii::kPort).ok() &&
          socket_.Listen(8).ok();
  }
  bool ok() const { return ok_; }
  // True when a connection arrived (it waits in the backlog even without accept).
  bool Reached(milliseconds within = milliseconds(100)) { return socket_.WaitReadable(Ms(within)); }

 private:
  platform::Socket socket_;
  bool ok_ = false;
};

// Accepts one connection and answers its login, then waits for the host to close it.
void ServeLogin(Listener& listener, bool* logged_in) {
  platform::Socket connection = listener.Accept();
  if (!connection.valid()) return;
  if (!ReadMessage(connection)) return;
  *logged_in = SendMessage(connection, Bytes{0xF0, 0x00});
  std::uint8_t byte = 0;
  ReadExactly(connection, &byte, 1, testing_limits::kExchange);
}

// Answers every search by name with this reply.
UdpScript Locate(const std::optional<Bytes>& reply) {
  return [reply](const Heard& heard) -> std::optional<Bytes> {
    if (heard.payload.empty() || heard.payload[0] != zu::kLocateByName) return std::nullopt;
    return reply;
  };
}

class EdgeFixture : public testnet::TcpLinkFixture<testnet::NetworkFixture> {
 protected:
  fs::path SettingsFile() const { return config_->path() / "Norvale" / "Ardo.reg"; }
  static void StoreName() {
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(u"QX1")));
  }
  static void StoreAddress(std::uint32_t address) {
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(address)));
  }
};

class ConnectEdgeNetwork : public EdgeFixture {
 protected:
  static void SetUpTestSuite() { UsePair(Cable::kNetwork); }
};

// With no address stored (it reads as 0) the polls went to 0.0.0.0, which Linux connects
// to this computer: the login, and then the archive, went to whatever listened here. An
// address that names no single computer is never tried; the search by name decides.
TEST_F(ConnectEdgeNetwork, AnAddressThatNamesNoInstrumentIsNeverTriedAndTheSearchDecides) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> stored;
  } const cases[] = {
      {"no address stored", std::nullopt},
      {"address 0 stored", 0},
      {"a multicast address", Ip(224, 0, 0, 1)},
      {"the limited broadcast", Ip(255, 255, 255, 255)},
      {"the network's broadcast", Ip(198, 51, 100, 255)},
  };
  LocalListener local;
  ASSERT_TRUE(local.ok());
  Listener instrument(pair(), pair().instrumentAddress());
  ASSERT_TRUE(instrument.ok());
  for (const Case& c : cases) {
    fs::remove_all(config_->path() / "Norvale");
    StoreName();
    if (c.stored) StoreAddress(*c.stored);
    UdpResponder udp(pair(), pair().instrumentAddress(), Locate(LocateReply(pair().instrumentAddress())));
    ASSERT_TRUE(udp.ok());
    bool logged_in = false;
    PeerThread peer([&] { ServeLogin(instrument, &logged_in); });
    EXPECT_EQ(Link().Connect(1), 0) << c.what << ": " << Link().lastConnectError();
    EXPECT_EQ(udp.Count(zu::kLocateByName), 1) << c.what;
    EXPECT_EQ(Link().instrumentAddress(), pair().instrumentAddress()) << c.what;
    Link().Disconnect();
    peer.Join();
    EXPECT_TRUE(logged_in) << c.what << ": the instrument got the login";
    EXPECT_FALSE(local.Reached()) << c.what << ": nothing reached the local process";
    EXPECT_EQ(testsettings::StoredInstrumentAddress(), pair().instrumentAddress()) << c.what;
  }
}

// A search reply that carries 0.0.0.0 would have been stored over the good address and
// then connected to this computer.
TEST_F(ConnectEdgeNetwork, ASearchReplyOfAddressZeroFindsNothingAndIsNotStored) {
  LocalListener local;
  ASSERT_TRUE(local.ok());
  StoreName();
  StoreAddress(Ip(198, 51, 100, 77));  // nobody there
  UdpResponder udp(pair(), pair().instrumentAddress(), Locate(LocateReply(0)));
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  EXPECT_EQ(udp.Count(zu::kLocateByName), 1) << "no second round after a search that found nothing";
  EXPECT_FALSE(local.Reached());
  EXPECT_EQ(testsettings::StoredInstrumentAddress(), Ip(198, 51, 100, 77)) << "the stored address stays";
  const std::string& error = Link().lastConnectError();
  EXPECT_TRUE(Contains(error, "did not accept a connection at 198.51.100.77")) << error;
  EXPECT_TRUE(Contains(error, "the search by name answered with 0.0.0.0")) << error;
}

// After a successful search the link re-reads the settings; when the found address could
// not be stored there, that re-read gave the old address back and the run ended in
// "Can't connect to instrument.". The address found is used all the same, and the person
// is told that it was not stored, and why.
TEST_F(ConnectEdgeNetwork, AFoundAddressIsUsedEvenWhenItCannotBeStored) {
  Listener instrument(pair(), pair().instrumentAddress());
  ASSERT_TRUE(instrument.ok());
  const std::string malformed =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
      "\"strInstrumentName\"=\"QX1\"\r\n\"dwInstrumentIPAddress\"=dword:c633644d\r\nnot a registry line\r\n";
  struct Case {
    const char* what;
    bool holdLock;       // other software holds the writers' lock for longer than 1000 ms
    bool malformedFile;  // a file we refuse to rewrite
    const char* because;
  } const cases[] = {
      {"the lock is held", true, false, "other software has held the lock"},
      {"a malformed file", false, true, "is malformed at line 6 (not a registry line), so it is left as it is"},
  };
  for (const Case& c : cases) {
    link_.reset();  // a fresh link, which holds no address from before
    fs::remove_all(config_->path() / "Norvale");
    StoreName();
    StoreAddress(Ip(198, 51, 100, 77));  // stale
    if (c.malformedFile) std::ofstream(SettingsFile(), std::ios::binary | std::ios::trunc) << malformed;
    int holder = -1;
    if (c.holdLock) {
      holder = ::open((SettingsFile().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(holder, 0);
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }
    UdpResponder udp(pair(), pair().instrumentAddress(), Locate(LocateReply(pair().instrumentAddress())));
    ASSERT_TRUE(udp.ok());
    bool logged_in = false;
    PeerThread peer([&] { ServeLogin(instrument, &logged_in); });
    EXPECT_EQ(Link().Connect(1), 0) << c.what << ": " << Link().lastConnectError();
    EXPECT_EQ(Link().instrumentAddress(), pair().instrumentAddress()) << c.what;
    const std::string& warning = Link().lastSettingsWarning();
    EXPECT_TRUE(Contains(warning,
                         "the instrument's address 198.51.100.2, found by the search by name, could not be "
                         "stored"))
        << c.what << ": " << warning;
    EXPECT_TRUE(Contains(warning, c.because)) << c.what << ": " << warning;
    Link().Disconnect();
    peer.Join();
    EXPECT_TRUE(logged_in) << c.what;
    if (holder >= 0) ::close(holder);
    EXPECT_EQ(udp.Count(zu::kLocateByName), 1) << c.what;
  }
  // The next connection that stores its address says nothing more.
  fs::remove_all(config_->path() / "Norvale");
  StoreName();
  UdpResponder udp(pair(), pair().instrumentAddress(), Locate(LocateReply(pair().instrumentAddress())));
  bool logged_in = false;
  PeerThread peer([&] { ServeLogin(instrument, &logged_in); });
  EXPECT_EQ(Link().Connect(1), 0) << Link().lastConnectError();
  EXPECT_EQ(Link().lastSettingsWarning(), "");
  Link().Disconnect();
}

// When the settings give no address, the failure says what was found instead of "the
// instrument {none} did not accept a connection at 0.0.0.0".
TEST_F(ConnectEdgeNetwork, WithoutAStoredAddressTheFailureSaysWhatTheSettingsHeld) {
  const std::string head =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n";
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::string said;
  } const cases[] = {
      {"no file", std::nullopt, "does not exist"},
      {"a malformed file", head + "\"strInstrumentName\"=\"QX1\"\r\njunk\r\n",
       "is malformed at line 5 (not a registry line)"},
      {"a file too large", head + std::string(1u << 20, ';'),
       "is larger than 1 MiB, more than settings ever need"},
      {"no address value", head + "\"strInstrumentName\"=\"QX1\"\r\n", "has no dwInstrumentIPAddress"},
  };
  LocalListener local;
  ASSERT_TRUE(local.ok());
  UdpResponder udp(pair(), pair().instrumentAddress(), Locate(std::nullopt));  // the search finds nothing
  ASSERT_TRUE(udp.ok());
  for (const Case& c : cases) {
    link_.reset();  // a fresh link, which holds no address from before
    fs::remove_all(config_->path() / "Norvale");
    if (c.file) {
      fs::create_directories(SettingsFile().parent_path());
      std::ofstream(SettingsFile(), std::ios::binary) << *c.file;
    }
    EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected) << c.what;
    const std::string& error = Link().lastConnectError();
    EXPECT_TRUE(Contains(error, "the settings file " + SettingsFile().string() + " " + c.said +
                                    ", so no instrument address is stored"))
        << c.what << ": " << error;
    EXPECT_TRUE(Contains(error, "no adapter has a 169.254 address, so no direct cable was seen")) << error;
    EXPECT_TRUE(Contains(error, "the search by name did not find")) << error;
    EXPECT_FALSE(Contains(error, "0.0.0.0")) << error;
    EXPECT_FALSE(local.Reached()) << c.what;
  }
}

class ConnectEdgeDirect : public EdgeFixture {
 protected:
  static void SetUpTestSuite() { UsePair(Cable::kDirect); }
};

// Any host on a direct cable can answer the discovery; one that gives 0.0.0.0 as its
// address must not send the login to a process on this computer.
TEST_F(ConnectEdgeDirect, ADiscoveryReplyOfAddressZeroIsNeverConnectedTo) {
  LocalListener local;
  ASSERT_TRUE(local.ok());
  UdpResponder udp(pair(), pair().instrumentAddress(), [](const Heard& heard) -> std::optional<Bytes> {
    if (heard.payload.empty() || heard.payload[0] != zu::kDiscoverRequest) return std::nullopt;
    return DiscoverReply("qx9-host", 0, "QX9", "paired-pc");
  });
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ(Link().Connect(1), ilink::kDeviceNotConnected);
  EXPECT_FALSE(local.Reached());
  EXPECT_EQ(udp.Count(zu::kLocateByName), 0) << "no search on a direct cable";
  EXPECT_TRUE(Contains(Link().lastConnectError(), "gave its address as 0.0.0.0")) << Link().lastConnectError();
}

}  // namespace
