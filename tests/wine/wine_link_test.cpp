// The Windows side of the Windows lane: the link's own classes, as tressel.exe runs them,
// on Wine's sockets and adapter list. This program does not make its network: the Linux
// driver (wine_lane_test) starts Wine inside the host namespace of a direct-cable pair,
// with ardo-sim in the instrument namespace, and says where everything is:
//   TRESSEL_LANE_INTERFACE   the host's veth ("trs0h")
//   TRESSEL_LANE_HOST        its address, dotted
//   TRESSEL_LANE_MASK        its mask, dotted
//   TRESSEL_LANE_INSTRUMENT  the simulator's address, dotted
// Without them every test skips: this program is never run on a real network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "link/instrument_interface.h"
#include "link/instrument_list.h"
#include "link/tcp_instrument_interface.h"
#include "link/udp_instrument_interface.h"
#include "platform/adapters.h"
#include "tests/support/scripted_link.h"
#include "tool/instrument_session.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class Lane : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TRESSEL_LANE_INSTRUMENT").empty()) {
      GTEST_SKIP() << "run by wine_lane_test inside its namespaces, never on a real network";
    }
  }
  std::uint32_t Address(const char* name) const { return ilink::ParseDottedAddress(Env(name).c_str()); }
};

using IdentityOnlyLink = testlink::IdentityLink;

TEST_F(Lane, TheAdapterListShowsTheVethAsEthernetWithItsAddressAndMask) {
  const auto adapters = platform::ListAdapters();
  ASSERT_TRUE(adapters.has_value());
  std::string seen;
  const platform::AdapterRecord* veth = nullptr;
  for (const auto& adapter : *adapters) {
    seen += "  type " + std::to_string(adapter.type) + " \"" + adapter.description + "\" " + adapter.address +
            "/" + adapter.mask + "\n";
    if (adapter.description == Env("TRESSEL_LANE_INTERFACE")) veth = &adapter;
  }
  std::printf("Wine's adapter list:\n%s", seen.c_str());
  ASSERT_NE(veth, nullptr) << seen;
  EXPECT_EQ(veth->type, platform::kAdapterTypeEthernet);
  EXPECT_EQ(veth->address, Env("TRESSEL_LANE_HOST"));
  EXPECT_EQ(veth->mask, Env("TRESSEL_LANE_MASK"));
}

TEST_F(Lane, TheWiredAdapterScanChoosesTheVethOnTheDirectCable) {
  IdentityOnlyLink link;
  EXPECT_EQ(link.wiredAdapterCount(), 1);
  EXPECT_EQ(link.localAddress(), Address("TRESSEL_LANE_HOST"));
  EXPECT_EQ(link.broadcastAddress(), Address("TRESSEL_LANE_HOST") | ~Address("TRESSEL_LANE_MASK"));
  EXPECT_TRUE(link.IsLinkLocal());
  ASSERT_NE(link.localHostName(), nullptr);
  EXPECT_GT(std::string(link.localHostName()).size(), 0u);
}

TEST_F(Lane, DiscoverFindsTheInstrumentOnTheDirectCable) {
  auto udp = ilink::CreateUdpLink();
  ASSERT_NE(udp, nullptr);
  ASSERT_TRUE(udp->Discover());
  EXPECT_EQ(udp->instrumentAddress(), Address("TRESSEL_LANE_INSTRUMENT"));
  ASSERT_NE(udp->instrumentName(), nullptr);
  EXPECT_STREQ(udp->instrumentName(), "QX1");
  ASSERT_NE(udp->instrumentHostName(), nullptr);
  EXPECT_STREQ(udp->instrumentHostName(), "qx1-lab");
}

TEST_F(Lane, TheDiscoveryListFindsTheInstrumentOnTheVeth) {
  // Winsock's own broadcast comes back to it and must not count as an instrument.
  const ilink::InstrumentList list = ilink::ListInstruments();
  ASSERT_EQ(list.outcome, ilink::ListOutcome::kListed) << list.error;
  ASSERT_EQ(list.instruments.size(), 1u);
  const ilink::ListedInstrument& entry = list.instruments[0];
  EXPECT_EQ(entry.name, "QX1");
  EXPECT_EQ(entry.hostName, "qx1-lab");
  EXPECT_EQ(entry.address, Address("TRESSEL_LANE_INSTRUMENT"));
  EXPECT_EQ(entry.senderAddress, Address("TRESSEL_LANE_INSTRUMENT"));
  EXPECT_EQ(entry.adapter.description, Env("TRESSEL_LANE_INTERFACE"));
  EXPECT_EQ(entry.adapter.address, Address("TRESSEL_LANE_HOST"));
}

TEST_F(Lane, TheTcpLinkConnectsLogsInAndReadsBothVersions) {
  ilink::CTCPInstrumentInterface* link = nullptr;
  try {
    link = ilink::GetInstrumentInterface();
  } catch (ilink::InterfaceException code) {
    FAIL() << "the TCP link could not be made: " << static_cast<int>(code);
  }
  const tool::SessionStart start = tool::StartSession(link);
  EXPECT_EQ(start.fatal, tool::SessionStart::kReady) << start.detail;
  EXPECT_NE(start.connectionText.find("QX1 at " + Env("TRESSEL_LANE_INSTRUMENT")), std::string::npos)
      << start.connectionText;
  if (link != nullptr) link->Disconnect();
  ilink::DestroyInstrumentInterface();
}

}  // namespace
