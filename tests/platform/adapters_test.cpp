/*
 * Tests ListAdapters, which returns records holding an interface name in description, a type code,
 * and an IPv4 address and mask as dotted text. One test checks the machine's own loopback and that
 * every record is well formed. The fixture tests run as root inside a pair of network namespaces
 * joined by a veth pair, where the interface set is known. They check record order, types, which
 * address is reported when there are several, and interfaces without IPv4.
 */
#include "platform/adapters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.h"

// Listing adapters sends nothing, so it is safe in any namespace; the namespaces below
// only give the test a known set of interfaces.
namespace {

using platform::AdapterRecord;

// Linear search by description. The returned pointer points into the list and is valid only while
// the list lives.
const AdapterRecord* Named(const std::vector<AdapterRecord>& list, const std::string& name) {
  for (const auto& record : list) {
    if (record.description == name) return &record;
  }
  return nullptr;
}

// Accepts only digits and exactly three dots. It does not check part ranges or that each part is
// non-empty.
bool IsDotted(const std::string& text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

TEST(ListAdapters, ListsTheLoopbackAsLoopbackNotEthernet) {
  const auto adapters = platform::ListAdapters();
  ASSERT_TRUE(adapters.has_value());
  ASSERT_FALSE(adapters->empty());
  const AdapterRecord* lo = Named(*adapters, "lo");
  ASSERT_NE(lo, nullptr);
  // Loopback must carry the loopback type, not the Ethernet type.
  EXPECT_EQ(lo->type, platform::kAdapterTypeLoopback);
  EXPECT_EQ(lo->address, "127.0.0.1");
  EXPECT_EQ(lo->mask, "255.0.0.0");
  for (const auto& record : *adapters) {
    EXPECT_FALSE(record.description.empty());
    EXPECT_TRUE(IsDotted(record.address)) << record.description << ": " << record.address;
    EXPECT_TRUE(IsDotted(record.mask)) << record.description << ": " << record.mask;
  }
}

// A fresh pair of namespaces holds exactly lo and one end of a veth pair.
class ListAdaptersInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::IsRoot()) GTEST_SKIP() << "network namespaces need root";
    // Creates the two namespaces joined directly. ok reports whether setup worked, and error says
    // why it did not.
    pair_.emplace(testnet::Cable::kDirect);
    ASSERT_TRUE(pair_->ok()) << pair_->error();
  }

  // For the host side, enters the host namespace around the call and then leaves it. Otherwise the
  // call runs inside the instrument namespace. A failed listing is recorded and an empty list is
  // returned.
  std::vector<AdapterRecord> ListIn(bool host) {
    std::optional<std::vector<AdapterRecord>> result;
    if (host) {
      EXPECT_TRUE(pair_->EnterHost());
      result = platform::ListAdapters();
      pair_->LeaveHost();
    } else {
      EXPECT_TRUE(pair_->RunInInstrument([&] { result = platform::ListAdapters(); }));
    }
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::vector<AdapterRecord>{});
  }

  std::optional<testnet::NamespacePair> pair_;
};

TEST_F(ListAdaptersInNamespace, VethIsEthernetNamedAfterItselfInSystemOrder) {
  const auto adapters = ListIn(true);
  // Only lo and the host's veth end exist, in the system's own order with lo first.
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].description, "lo");
  EXPECT_EQ(adapters[0].type, platform::kAdapterTypeLoopback);
  EXPECT_EQ(adapters[1].description, pair_->hostInterface());
  EXPECT_EQ(adapters[1].type, platform::kAdapterTypeEthernet);
  EXPECT_EQ(adapters[1].address, "169.254.10.1");
  EXPECT_EQ(adapters[1].mask, "255.255.0.0");
}

TEST_F(ListAdaptersInNamespace, FirstAddressWinsAndLabelledAddressesStayWithTheirInterface) {
  // Adds a second address, then a third under a label of the form name:1. Neither may add a record
  // or replace the first address.
  ASSERT_TRUE(pair_->AddHostAddress("169.254.10.3/16"));
  std::string output;
  ASSERT_TRUE(testnet::RunProgram({"ip", "-n", pair_->hostNamespace(), "addr", "add", "169.254.20.1/16",
                                   "label", pair_->hostInterface() + ":1", "dev", pair_->hostInterface()},
                                  &output))
      << output;
  const auto adapters = ListIn(true);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[1].description, pair_->hostInterface());
  EXPECT_EQ(adapters[1].address, "169.254.10.1");
}

TEST_F(ListAdaptersInNamespace, InterfaceWithoutIpv4IsListedWithZeroAddress) {
  std::string output;
  ASSERT_TRUE(testnet::RunProgram({"ip", "-n", pair_->instrumentNamespace(), "addr", "flush", "dev",
                                   pair_->instrumentInterface()},
                                  &output))
      << output;
  const auto adapters = ListIn(false);
  const AdapterRecord* veth = Named(adapters, pair_->instrumentInterface());
  ASSERT_NE(veth, nullptr);
  EXPECT_EQ(veth->type, platform::kAdapterTypeEthernet);
  // With its addresses flushed the interface is still listed, and both address and mask read
  // 0.0.0.0.
  EXPECT_EQ(veth->address, "0.0.0.0");
  EXPECT_EQ(veth->mask, "0.0.0.0");
}

}  // namespace
