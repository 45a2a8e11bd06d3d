// On a direct cable the instrument is whichever one the cable holds; when the settings
// name another, tressel-fetch says so on stderr before it goes on. tressel-fetch runs in
// the host namespace, ardo-sim in the instrument's, over a direct cable (169.254.0.0/16).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/settings_store.h"
#include "platform/settings_backend.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/test_limits.h"

namespace {

class CableNames : public testnet::DirectCableFixture {
 protected:
  testnet::Environment Env() const { return {{"XDG_CONFIG_HOME", config_.path().string()}}; }

  void StoreName(const std::u16string& name) {
    testnet::ScopedEnv config("XDG_CONFIG_HOME", config_.path().string());
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentNameValue,
                                             platform::StringValue(name)));
  }
  std::string Info() {
    testnet::Process fetch(pair().hostNamespace(), TRESSEL_FETCH_PATH, {"--info"}, Env());
    EXPECT_TRUE(fetch.started()) << fetch.error();
    EXPECT_EQ(fetch.WaitForExit(std::chrono::seconds(60)), 0) << fetch.Output();
    return fetch.Output();
  }

  testnet::TempDir config_;
};

TEST_F(CableNames, SettingsThatNameAnotherInstrumentAreToldBeforeTheRunGoesOn) {
  std::string error;
  auto sim = testnet::StartSimulator(pair(), {"--name", "QX2"}, {}, &error);
  ASSERT_NE(sim, nullptr) << error;

  StoreName(u"QX1");
  const std::string told = Info();
  EXPECT_NE(told.find("tressel-fetch: warning: the settings name the instrument \"QX1\", but the direct cable "
                      "holds \"QX2\"; going on with \"QX2\""),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("Connected to QX2 at 169.254.10.2"), std::string::npos) << told;

  // The same name, or none stored: nothing to tell.
  StoreName(u"QX2");
  EXPECT_EQ(Info().find("warning"), std::string::npos);
}

}  // namespace
