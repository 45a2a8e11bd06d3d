// What the real tressel-fetch tells people, in the host namespace against ardo-sim in the
// instrument's (an ordinary network, the address in the settings): names with C1 and
// bidirectional controls shown escaped, a settings file its owner made read-only left as
// it is while the run connects and warns, what to try after "Can't connect to
// instrument.", and a quiet night with nothing new that leaves nothing at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/settings_store.h"
#include "platform/settings_backend.h"
#include "tests/support/fetch_program.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Bytes a terminal in any mode takes for a control: C0, DEL and, on an 8-bit terminal, C1.
bool HasControlBytes(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7F ||
        (byte >= 0x80 && byte <= 0x9F)) {
      // A continuation byte of valid UTF-8 is no control; the names below hold none.
      return true;
    }
  }
  return false;
}

class FetchMessages : public testfetch::FetchFixture {
 protected:
  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--register",        "--address", "198.51.100.2", "--sample-logs", "1",
                                     "--prepare-seconds", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    StartSimWith(args);
  }
  void StoreAddress(std::uint32_t address) {
    testnet::ScopedEnv config("XDG_CONFIG_HOME", config_.path().string());
    ASSERT_TRUE(platform::SettingsKey::Write(ilink::kSettingsKeyPath, ilink::kInstrumentAddressValue,
                                             platform::DwordValue(address)));
  }
};

// An instrument's name with CSI as UTF-8 and as a lone byte, and a right-to-left override
// that would turn the rest of the connection line around.
TEST_F(FetchMessages, C1AndBidirectionalControlsInANameAreShownEscaped) {
  StartSim({"--name",
            "Q\xC2\x9B"
            "2J\x9B"
            "2JX\xE2\x80\xAE"});
  const auto info = Fetch({"--info"});
  EXPECT_EQ(info.exitCode, 0) << info.Both();
  EXPECT_EQ(info.out.rfind("Connected to Q\\u009b2J\\x9b2JX\\u202e at 198.51.100.2 - [v", 0), 0u)
      << info.Both();
  EXPECT_FALSE(HasControlBytes(info.out)) << info.out;
  EXPECT_FALSE(Contains(info.out, "\xE2\x80\xAE"));

  const auto list = Fetch({"--list"});
  EXPECT_EQ(list.exitCode, 0) << list.Both();
  EXPECT_EQ(list.out.rfind("Q\\u009b2J\\x9b2JX\\u202e\t", 0), 0u) << list.Both();
  EXPECT_FALSE(HasControlBytes(list.out)) << list.out;
}

// The settings name a stale address, so the search by name finds the instrument at a new
// one; the file's owner made it read-only, so it stays as it is, and the run connects and
// says why the address was not stored. (The suite runs as root, whom no mode stops: the
// mode is what counts.)
TEST_F(FetchMessages, ASettingsFileMadeReadOnlyIsLeftAsItIsAndTheRunConnects) {
  StartSim();
  StoreAddress(0xc633644d);  // 198.51.100.77, where nothing answers
  const std::string before = testfiles::ReadFile(SettingsFile());
  fs::permissions(SettingsFile(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  const auto run = Fetch({"--info"});
  EXPECT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_TRUE(Contains(run.out, "Connected to QX1 at 198.51.100.2")) << run.Both();
  EXPECT_TRUE(Contains(run.err,
                       "tressel-fetch: warning: the instrument's address 198.51.100.2, found by the "
                       "search by name, could not be stored, so the next start searches again: the "
                       "settings file " +
                           SettingsFile().string() +
                           " is read-only (mode 0444, no write permission for its owner), so it is left "
                           "as it is\n"))
      << run.err;
  EXPECT_EQ(testfiles::ReadFile(SettingsFile()), before);
  EXPECT_EQ(fs::status(SettingsFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // Writable again: the next run stores what it finds.
  fs::permissions(SettingsFile(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const auto stored = Fetch({"--info"});
  EXPECT_EQ(stored.exitCode, 0) << stored.Both();
  EXPECT_FALSE(Contains(stored.err, "warning")) << stored.err;
  EXPECT_TRUE(Contains(testfiles::ReadFile(SettingsFile()), "dword:c6336402"));
}

TEST_F(FetchMessages, CannotConnectSaysWhatToTryNext) {
  StoreAddress(0xc633644d);  // no instrument anywhere
  const auto run = Fetch({"--info"});
  EXPECT_EQ(run.exitCode, 1) << run.Both();
  EXPECT_TRUE(Contains(run.err, "Can't connect to instrument.\n")) << run.err;
  for (const char* hint :
       {"tressel-fetch: hint: check the cable, and that this computer's wired adapter has an address "
        "(169.254.x.x on a direct cable)\n",
        "tressel-fetch: hint: tressel-fetch --list shows which instruments answer\n",
        "tressel-fetch: hint: tressel-fetch --verbose shows each step of the connection\n"}) {
    EXPECT_TRUE(Contains(run.err, hint)) << hint << "\n" << run.err;
  }
}

TEST_F(FetchMessages, AQuietNightWithNothingNewLeavesNothing) {
  StartSim();
  const std::string folder = out_.path().string() + "/";
  const auto first = Fetch({"--quiet", "--skip-empty", "--output", folder});
  ASSERT_EQ(first.exitCode, 0) << first.Both();
  EXPECT_EQ(first.err, "");
  // Every log was uploaded by the first run.
  const auto night = Fetch({"--quiet", "--skip-empty", "--output", folder});
  EXPECT_EQ(night.exitCode, 0) << night.Both();
  EXPECT_EQ(night.out, "");
  EXPECT_EQ(night.err, "");
  // Without --quiet, into a journal: one line.
  const auto journal = Fetch({"--skip-empty", "--output", folder});
  EXPECT_EQ(journal.exitCode, 0) << journal.Both();
  EXPECT_EQ(journal.err, "QX1: nothing new\n");
}

}  // namespace
