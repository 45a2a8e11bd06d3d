// On a direct cable the instrument is whichever one the cable holds; when the settings
// name another, tressel-fetch says so on stderr before it goes on. tressel-fetch runs in
// the host namespace, ardo-sim in the instrument's, over a direct cable (169.254.0.0/16).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/settings_store.h"
#include "platform/settings_backend.h"
#include "tests/support/fetch_program.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/test_limits.h"

namespace {

class CableNames : public testnet::DirectCableFixture {
 protected:
  void SetUp() override {
    DirectCableFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fetch_ = std::make_unique<testfetch::FetchProgram>(pair(), Env());
  }
  void TearDown() override {
    fetch_.reset();
    DirectCableFixture::TearDown();
  }

  testnet::Environment Env() const { return {{"XDG_CONFIG_HOME", config_.path().string()}}; }

  void StoreName(const std::u16string& name) {
    testnet::ScopedEnv config("XDG_CONFIG_HOME", config_.path().string());
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(name)));
  }
  testfetch::Run Info() {
    const testfetch::Run run = (*fetch_)({"--info"});
    EXPECT_EQ(run.exitCode, 0) << run.Both();
    return run;
  }

  testnet::TempDir config_;
  std::unique_ptr<testfetch::FetchProgram> fetch_;
};

TEST_F(CableNames, SettingsThatNameAnotherInstrumentAreToldBeforeTheRunGoesOn) {
  std::string error;
  auto sim = testnet::StartSimulator(pair(), {"--name", "QX2"}, {}, &error);
  ASSERT_NE(sim, nullptr) << error;

  StoreName(u"QX1");
  const testfetch::Run told = Info();
  EXPECT_NE(told.err.find(
                "tressel-fetch: warning: the settings name the instrument \"QX1\", but the direct cable "
                "holds \"QX2\"; going on with \"QX2\""),
            std::string::npos)
      << told.Both();
  EXPECT_NE(told.out.find("Connected to QX2 at 169.254.10.2"), std::string::npos) << told.Both();

  // The same name, or none stored: nothing to tell.
  StoreName(u"QX2");
  const testfetch::Run quiet = Info();
  EXPECT_EQ(quiet.out.find("warning"), std::string::npos) << quiet.Both();
  EXPECT_EQ(quiet.err.find("warning"), std::string::npos) << quiet.Both();
}

}  // namespace
