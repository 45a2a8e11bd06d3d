// What tressel-fetch prints when the instrument or the settings supply the words: names
// that carry terminal control sequences are shown escaped, on stdout and stderr alike,
// and a found address that could not be stored is told on stderr while the run goes on.
// tressel-fetch runs in the host namespace, ardo-sim in the instrument's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "link/settings_store.h"
#include "platform/settings_backend.h"
#include "tests/support/fetch_program.h"
#include "tests/support/netns.h"
#include "tests/support/test_limits.h"

namespace {

namespace fs = std::filesystem;

// Retitles the terminal (OSC 0, ended by BEL) and clears the screen (CSI 2 J).
const std::string kHostileName = "Q\x1b]0;owned\x07X\x1b[2J";
const std::string kShownName = "Q\\x1b]0;owned\\x07X\\x1b[2J";

bool HasControlBytes(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\r') || byte == 0x7F) return true;
  }
  return false;
}

class FetchTexts : public testfetch::FetchFixture {
 protected:
  void StartSim(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--register",        "--address", "198.51.100.2", "--sample-logs", "1",
                                     "--prepare-seconds", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    StartSimWith(args);
  }

  testfetch::Run Run(const std::vector<std::string>& args) {
    const testfetch::Run run = Fetch(args);
    EXPECT_TRUE(run.exitCode.has_value()) << "it did not end in time: " << run.Both();
    return run;
  }
};

// Any host on a direct cable can answer with any name, and the settings are another
// program's file: their bytes reach the terminal only escaped.
TEST_F(FetchTexts, ANameWithControlCharactersIsShownEscaped) {
  StartSim({"--name", kHostileName});
  const testfetch::Run info = Run({"--info"});
  EXPECT_EQ(info.exitCode, 0) << info.Both();
  EXPECT_NE(info.out.find("Connected to " + kShownName + " at 198.51.100.2"), std::string::npos) << info.Both();
  EXPECT_FALSE(HasControlBytes(info.out)) << info.Both();
  EXPECT_FALSE(HasControlBytes(info.err)) << info.Both();

  // The same name in the words of a failure: stored, but nobody answers at the address
  // and no instrument answers the search.
  sim_.reset();
  {
    testnet::ScopedEnv config("XDG_CONFIG_HOME", config_.path().string());
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(0xc633644d)));  // 198.51.100.77
  }
  const testfetch::Run failed = Run({"--info"});
  EXPECT_EQ(failed.exitCode, 1) << failed.Both();
  EXPECT_NE(failed.err.find("the instrument " + kShownName + " did not accept a connection at 198.51.100.77"),
            std::string::npos)
      << failed.Both();
  EXPECT_FALSE(HasControlBytes(failed.out)) << failed.Both();
  EXPECT_FALSE(HasControlBytes(failed.err)) << failed.Both();
}

// The search by name found the instrument at a new address, but the other software holds
// the settings' lock: the run connects all the same and says what it could not do.
TEST_F(FetchTexts, AnAddressThatCannotBeStoredIsToldAndTheRunGoesOn) {
  StartSim({});
  {
    testnet::ScopedEnv config("XDG_CONFIG_HOME", config_.path().string());
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(0xc633644d)));  // stale
  }
  const fs::path lock = config_.path() / "Norvale" / "Ardo.reg.lock";
  const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const testfetch::Run run = Run({"--info"});
  ::close(holder);
  EXPECT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_NE(run.out.find("Connected to QX1 at 198.51.100.2"), std::string::npos) << run.Both();
  EXPECT_NE(run.err.find(
                "tressel-fetch: warning: the instrument's address 198.51.100.2, found by the search by "
                "name, could not be stored, so the next start searches again: other software has held "
                "the lock " +
                lock.string() + " for over 1000 ms\n"),
            std::string::npos)
      << run.Both();
}

}  // namespace
