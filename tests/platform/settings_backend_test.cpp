#include "platform/settings_backend.h"

#include <gtest/gtest.h>

// The lock test holds the writers' advisory lock itself, as other software would.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick.h"
#include "tests/support/blocking_call.h"
#include "tests/support/netns.h"
#include "tests/support/settings_file_example.h"
#include "tests/support/test_limits.h"

namespace {

namespace fs = std::filesystem;
using platform::DwordValue;
using platform::SettingsKey;
using platform::SettingsValue;
using platform::SettingsValueType;
using platform::StringValue;

constexpr const char* kKey = "Software\\Norvale\\Ardo";

using testsettings::kExample;

// A private configuration folder for every test; the real ~/.config is never touched.
class SettingsBackend : public ::testing::Test {
 protected:
  fs::path Folder() const { return dir_.path() / "config" / "Norvale"; }
  fs::path File() const { return Folder() / "Ardo.reg"; }

  void Put(const std::string& text) const {
    fs::create_directories(Folder());
    std::ofstream out(File(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string Get() const {
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testnet::TempDir dir_;
  testnet::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  testnet::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
};

TEST_F(SettingsBackend, FileFollowsTheBaseDirectoryRules) {
  EXPECT_EQ(SettingsKey::FileFor(kKey), File());
  EXPECT_EQ(SettingsKey::FileFor("software\\A\\b"), dir_.path() / "config" / "A" / "b.reg");
  const fs::path fallback = dir_.path() / "home" / ".config" / "Norvale" / "Ardo.reg";
  for (const char* unusable : {"", "relative/config"}) {
    testnet::ScopedEnv xdg("XDG_CONFIG_HOME", std::string(unusable));
    EXPECT_EQ(SettingsKey::FileFor(kKey), fallback) << "XDG_CONFIG_HOME=" << unusable;
  }
  testnet::ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(SettingsKey::FileFor(kKey), fallback);
}

TEST_F(SettingsBackend, KeyPathsOfAnotherShapeHaveNoFile) {
  for (const char* path :
       {"Norvale\\Ardo", "Software\\Norvale", "Software\\Norvale\\Ardo\\Sub", "Software\\..\\Ardo",
        "Software\\Norvale\\.", "Software\\a/b\\c", "Software\\\\Ardo", "System\\Norvale\\Ardo"}) {
    EXPECT_TRUE(SettingsKey::FileFor(path).empty()) << path;
    EXPECT_FALSE(SettingsKey::OpenForReading(path)) << path;
    EXPECT_FALSE(SettingsKey::Write(path, "v", DwordValue(1))) << path;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "config"));
}

TEST_F(SettingsBackend, ReadsTheKeyInAnyLetterCase) {
  Put("Windows Registry Editor Version 5.00\n[hkey_current_user\\SOFTWARE\\norvale\\ardo]\n"
      "\"Name\"=\"x\"\n");
  const auto key = SettingsKey::OpenForReading(kKey);
  ASSERT_TRUE(key);
  const auto value = key->Read("name");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->data, StringValue(u"x").data);
  EXPECT_FALSE(key->Read("other"));
}

struct Unreadable {
  const char* what;
  std::string text;
};

TEST_F(SettingsBackend, AFileThatCannotBeReadAsAWholeIsAMissingKey) {
  const std::vector<Unreadable> cases = {
      {"another key only",
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Norvale\\Other]\n"},
      {"empty file", ""},
      {"not a registry file", "strInstrumentName=QX1\n"},
      {"a bad line", kExample + "garbage\r\n"},
      {"truncated", kExample.substr(0, 100)},
      {"over 1 MiB", kExample + std::string((1u << 20) - kExample.size() + 1, ' ')},
  };
  for (const Unreadable& c : cases) {
    Put(c.text);
    EXPECT_FALSE(SettingsKey::OpenForReading(kKey)) << c.what;
  }
  Put(kExample + std::string((1u << 20) - kExample.size(), ' '));
  EXPECT_TRUE(SettingsKey::OpenForReading(kKey)) << "exactly 1 MiB";
  fs::remove(File());
  EXPECT_FALSE(SettingsKey::OpenForReading(kKey)) << "no file";
  fs::create_directories(File());
  EXPECT_FALSE(SettingsKey::OpenForReading(kKey)) << "a folder in its place";
  EXPECT_FALSE(SettingsKey::Write(kKey, "v", DwordValue(1))) << "a folder in its place";
}

TEST_F(SettingsBackend, WritingAnUnreadableFileFailsAndLeavesItAsItWas) {
  for (const std::string& text :
       {kExample + "garbage\r\n", std::string("REGEDIT4\r\n"), kExample + std::string(1u << 20, ';')}) {
    Put(text);
    EXPECT_FALSE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(1)));
    EXPECT_EQ(Get(), text);
  }
}

TEST_F(SettingsBackend, FirstWriteMakesPrivateFoldersAndFile) {
  ASSERT_TRUE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(0xc6336402)));
  EXPECT_EQ(Get(),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
            "\"dwInstrumentIPAddress\"=dword:c6336402\r\n");
  const auto owner_only = fs::perms::owner_all;
  EXPECT_EQ(fs::status(dir_.path() / "config").permissions() & fs::perms::all, owner_only);
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, owner_only);
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto key = SettingsKey::OpenForReading(kKey);
  ASSERT_TRUE(key);
  const auto value = key->Read("dwInstrumentIPAddress");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, SettingsValueType::kDword);
  EXPECT_EQ(value->data, DwordValue(0xc6336402).data);
}

TEST_F(SettingsBackend, WriteKeepsOtherLinesTheFileModeAndLeavesNoTemporaryFile) {
  const std::string before = "; set up by the instrument's software\r\n";
  Put("Windows Registry Editor Version 5.00\r\n" + before + kExample.substr(38));
  fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(0x0a000001)));
  EXPECT_EQ(Get(), "Windows Registry Editor Version 5.00\r\n" + before +
                       "\r\n"
                       "[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
                       "\"strInstrumentName\"=\"QX1\"\r\n"
                       "\"strInstrumentHostName\"=\"qx1-lab\"\r\n"
                       "\"dwInstrumentIPAddress\"=dword:0a000001\r\n");
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Folder())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ardo.reg", "Ardo.reg.lock"}));
}

TEST_F(SettingsBackend, WriteFailsWhenTheFolderCannotBeMade) {
  fs::create_directories(dir_.path());
  std::ofstream(dir_.path() / "config") << "a file where the folder should be";
  EXPECT_FALSE(SettingsKey::Write(kKey, "v", DwordValue(1)));
}

TEST_F(SettingsBackend, WriteGivesUpWhenTheLockIsHeldForOverOneSecond) {
  Put(kExample);
  const fs::path lock_path = Folder() / "Ardo.reg.lock";
  const int holder = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  const std::uint32_t start = platform::TickCount();
  std::string why;
  EXPECT_FALSE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(1), &why));
  const std::uint32_t waited = platform::ElapsedMs(start, platform::TickCount());
  EXPECT_EQ(why, "other software has held the lock " + lock_path.string() + " for over 1000 ms");
  EXPECT_GE(waited, 1000u);
  EXPECT_LT(waited, static_cast<std::uint32_t>(testing_limits::kExchange.count()));
  EXPECT_EQ(Get(), kExample);

  // A lock released within the second is waited for. It is released once the writer sleeps
  // in the kernel: the only call on its way that sleeps is the pause after a failed attempt.
  testwait::BlockingCall call;
  bool releasedWhileItWaited = false;
  std::thread releaser([&] {
    releasedWhileItWaited = call.WaitUntilBlocked();
    ::close(holder);
  });
  call.Entering();
  EXPECT_TRUE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(1)));
  releaser.join();
  EXPECT_TRUE(releasedWhileItWaited) << "the writer never waited for the lock";
}

// Writers in two threads open the lock file each on their own, so they exclude each other
// exactly as two processes do. Without the lock, one writer's read-modify-write would
// overwrite the other's value.
TEST_F(SettingsBackend, ConcurrentWritersLoseNoValueAndReadersNeverSeeHalfAFile) {
  constexpr int kWritesEach = 40;
  ASSERT_TRUE(SettingsKey::Write(kKey, "start", DwordValue(0)));
  std::atomic<bool> writing{true};
  std::atomic<int> failed_writes{0};
  std::atomic<int> failed_reads{0};
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < kWritesEach; ++i) {
      if (!SettingsKey::Write(kKey, prefix + std::to_string(i), DwordValue(static_cast<std::uint32_t>(i)))) {
        ++failed_writes;
      }
    }
  };
  std::thread reader([&] {
    // Bounded: the writers end after 2 x kWritesEach writes.
    for (int i = 0; i < 100000 && writing; ++i) {
      if (!SettingsKey::OpenForReading(kKey)) ++failed_reads;
      platform::SleepMs(1);  // a reader now and then, not a wait: the writers set the pace
    }
  });
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(failed_reads, 0);
  const auto key = SettingsKey::OpenForReading(kKey);
  ASSERT_TRUE(key);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kWritesEach; ++i) {
      const auto value = key->Read(prefix + std::to_string(i));
      ASSERT_TRUE(value) << prefix << i;
      EXPECT_EQ(value->data, DwordValue(static_cast<std::uint32_t>(i)).data);
    }
  }
}

// A read that finds no key to use says which file it read and why, in words for people.
TEST_F(SettingsBackend, AReadSaysWhichFileItReadAndWhyItGaveNoKey) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* problem;  // part of the words; empty: the key was read
  };
  const std::vector<Case> cases = {
      {"a good file", [&] { Put(kExample); }, ""},
      {"no file", [&] { fs::remove_all(File()); }, "does not exist"},
      {"a folder in its place",
       [&] {
         fs::remove_all(File());
         fs::create_directories(File());
       },
       "is not a regular file"},
      {"a loop of links",
       [&] {
         fs::remove_all(File());
         fs::create_symlink(File(), File());
       },
       "cannot be read (open: Too many levels of symbolic links)"},
      {"over 1 MiB",
       [&] {
         fs::remove_all(File());
         Put(kExample + std::string(1u << 20, ' '));
       },
       "is larger than 1 MiB"},
      {"a bad line", [&] { Put(kExample + "garbage\r\n"); }, "is malformed at line 7 (not a registry line)"},
      {"another key only",
       [&] { Put("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Other]\n"); },
       "has no key [HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]"},
  };
  for (const Case& c : cases) {
    c.make();
    platform::SettingsReadReport report;
    const auto key = SettingsKey::OpenForReading(kKey, &report);
    EXPECT_EQ(key.has_value(), std::string(c.problem).empty()) << c.what;
    EXPECT_EQ(report.source, "the settings file " + File().string()) << c.what;
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(report.problem, "") << c.what;
    } else {
      EXPECT_NE(report.problem.find(c.problem), std::string::npos) << c.what << ": " << report.problem;
    }
  }
}

// A failed write says why, naming the file, so that the person who sees it can mend it.
TEST_F(SettingsBackend, AFailedWriteSaysWhy) {
  Put(kExample + "garbage\r\n");
  std::string why;
  EXPECT_FALSE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(1), &why));
  EXPECT_EQ(why, "the settings file " + File().string() +
                     " is malformed at line 7 (not a registry line), so it is left as it is");

  // A link to a file in a folder that does not exist: nowhere to put the new file.
  fs::remove(File());
  const fs::path nowhere = dir_.path() / "gone" / "Ardo.reg";
  fs::create_symlink(nowhere, File());
  EXPECT_FALSE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(1), &why));
  EXPECT_NE(why.find("cannot create a temporary file in " + nowhere.parent_path().string() +
                     " (mkostemp: No such file or directory)"),
            std::string::npos)
      << why;

  EXPECT_FALSE(SettingsKey::Write("Software\\Norvale", "v", DwordValue(1), &why));
  EXPECT_FALSE(why.empty());
  fs::remove(File());
  ASSERT_TRUE(SettingsKey::Write(kKey, "v", DwordValue(1), &why));
  EXPECT_EQ(why, "") << "a success leaves no reason behind";
}

// The instrument's other software may keep its settings elsewhere and link them here;
// a write must change the file it reads, not put a regular file in the link's place.
TEST_F(SettingsBackend, WritesThroughASymbolicLinkIntoTheTargetsOwnFolder) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const fs::path target = elsewhere / "real.reg";
  fs::create_directories(elsewhere);
  { std::ofstream(target, std::ios::binary) << kExample; }
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(Folder());
  // A chain: Ardo.reg -> hop (relative) -> the real file (absolute).
  fs::create_symlink("hop", File());
  fs::create_symlink(target, Folder() / "hop");

  std::string why;
  ASSERT_TRUE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(0x0a000001), &why)) << why;
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(fs::read_symlink(File()), "hop");
  EXPECT_TRUE(fs::is_symlink(Folder() / "hop"));
  std::ifstream in(target, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("\"dwInstrumentIPAddress\"=dword:0a000001"), std::string::npos) << written;
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(elsewhere)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"real.reg"}) << "the temporary file went, and went there";

  // A link whose target does not exist yet: the target is created, the link stays.
  fs::remove(target);
  ASSERT_TRUE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(2), &why)) << why;
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_TRUE(fs::is_regular_file(target));
  const auto key = SettingsKey::OpenForReading(kKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Read("dwInstrumentIPAddress")->data, DwordValue(2).data);
}

TEST_F(SettingsBackend, ALoopOfLinksIsRefusedWithItsReason) {
  fs::create_directories(Folder());
  fs::create_symlink("other.reg", File());
  fs::create_symlink("Ardo.reg", Folder() / "other.reg");
  std::string why;
  EXPECT_FALSE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(1), &why));
  EXPECT_NE(why.find("is a loop of symbolic links"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(fs::read_symlink(File()), "other.reg");
}

// A settings file its owner made read-only is the owner's decision: the write would go
// by rename, which only the folder's permissions govern, so it must look at the file's
// mode itself. Root may write any file, so for root too "read-only" is the mode: no write
// permission for the owner.
TEST_F(SettingsBackend, AReadOnlyFileIsLeftAsItIsAndTheWriteSaysWhy) {
  struct Case {
    fs::perms mode;
    const char* shown;
  } const cases[] = {
      {fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, "0444"},
      {fs::perms::owner_read, "0400"},
      {fs::perms::owner_read | fs::perms::group_read | fs::perms::group_write, "0460"},
  };
  for (const Case& c : cases) {
    Put(kExample);
    fs::permissions(File(), c.mode, fs::perm_options::replace);
    std::string why;
    EXPECT_FALSE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(0x0a000001), &why)) << c.shown;
    EXPECT_EQ(why, "the settings file " + File().string() + " is read-only (mode " + c.shown +
                       ", no write permission for its owner), so it is left as it is");
    EXPECT_EQ(Get(), kExample) << c.shown;
    EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, c.mode) << c.shown;
    // A value the file already holds needs no write, so it is stored as it stands.
    EXPECT_TRUE(SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(0xc6336402), &why)) << why;
    fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Folder())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ardo.reg", "Ardo.reg.lock"})) << "no temporary file is left";
}

// Another user's file that this user may not write, in a folder this user may write:
// the rename would replace it. Run by a user who is not root (root may write any file).
TEST_F(SettingsBackend, AFileThisUserMayNotWriteIsLeftAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a file that belongs to another user";
  Put(kExample);
  fs::permissions(File(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace);
  // Every folder on the way open to the other user, so that only the file says no.
  for (fs::path folder = Folder(); folder != dir_.path().parent_path(); folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
  }
  constexpr uid_t kNobody = 65534;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    std::string why;
    const bool stored = SettingsKey::Write(kKey, "dwInstrumentIPAddress", DwordValue(0x0a000001), &why);
    const std::string expected = "the settings file " + File().string() +
                                 " may not be written by this user (faccessat: Permission denied), so it is "
                                 "left as it is";
    _exit(stored ? 1 : why == expected ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: stored; 2: another reason; 3: could not become another user";
  EXPECT_EQ(Get(), kExample);
}

TEST(SettingsValue, HelpersBuildTheRegistrysBytes) {
  EXPECT_EQ(StringValue(u"A\u0141").data, (std::vector<std::uint8_t>{0x41, 0, 0x41, 0x01, 0, 0}));
  EXPECT_EQ(StringValue(u"").data, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(StringValue(u"").type, SettingsValueType::kString);
  EXPECT_EQ(DwordValue(0xc6336402).data, (std::vector<std::uint8_t>{0x02, 0x64, 0x33, 0xc6}));
  EXPECT_EQ(DwordValue(0).type, SettingsValueType::kDword);
}

}  // namespace
