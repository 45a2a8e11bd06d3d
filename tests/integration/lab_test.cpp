// A lab: fifty instruments on one ordinary network (tests/support/lab.h), found by a list,
// by a search by name and fetched from by many runs at once.
#include "tests/support/lab.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "link/dotted_address.h"
#include "link/instrument_list.h"

namespace {

constexpr int kLabSize = 50;

class LabOfFifty : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = testnet::LabShortfall(kLabSize);
    if (!skip_.empty()) return;
    lab_ = testnet::MakeLab(kLabSize, [](int k) {
      return std::vector<std::string>{"--sample-logs", std::to_string(1 + k % 4),
                                      "--prepare-seconds", "0.2"};
    }).release();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(lab_, nullptr);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    ASSERT_TRUE(lab_->EnterHost());
  }
  void TearDown() override {
    if (lab_ != nullptr) lab_->LeaveHost();
  }
  static testnet::Lab& lab() { return *lab_; }

  static inline testnet::Lab* lab_ = nullptr;
  static inline std::string skip_;
};

TEST_F(LabOfFifty, EveryInstrumentAnswersADiscoveryFromItsOwnAddress) {
  const ilink::InstrumentList list = ilink::ListInstruments();
  ASSERT_EQ(list.outcome, ilink::ListOutcome::kListed) << list.error;
  std::set<std::string> seen;
  for (const auto& item : list.instruments) {
    seen.insert(item.name);
    const int k = std::stoi(item.name.substr(2));
    EXPECT_EQ(item.senderAddress, lab().instrument(k).address) << item.name;
    EXPECT_EQ(item.hostName, lab().instrument(k).hostName);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLabSize));
}

}  // namespace

// The fixture itself: made and removed whole.
TEST(LabFixture, RemovesEveryNamespaceItMade) {
  const std::string skip = testnet::LabShortfall(3);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string host;
  {
    testnet::Lab lab(3, ARDO_SIM_PATH);
    ASSERT_TRUE(lab.ok()) << lab.error();
    host = lab.hostNamespace();
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + host));
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + lab.instrument(3).ns));
  }
  const std::string stem = host.substr(0, host.size() - 2);
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns")) {
    EXPECT_NE(entry.path().filename().string().rfind(stem + "-", 0), 0u) << entry.path();
  }
}
