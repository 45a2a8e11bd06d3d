// OpenFolder with a fake "xdg-open" first in PATH that writes down the arguments it got:
// the folder arrives as one literal argument, the call does not wait for the browser,
// and the opener does not stay a zombie once it has ended.
#include "platform/open_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/tick.h"
#include "tests/support/netns.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using testnet::ScopedEnv;
using testnet::TempDir;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Our process id, read through /proc so the test needs no OS header.
std::string OwnPid() { return fs::read_symlink("/proc/self").string(); }

// Children of ours that have ended but were not reaped.
std::vector<std::string> OwnZombies() {
  std::vector<std::string> zombies;
  const std::string self = OwnPid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(entry.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    const auto ppidEnd = stat.find(' ', close + 4);
    const std::string ppid = stat.substr(close + 4, ppidEnd - (close + 4));
    if (ppid == self && state == 'Z') zombies.push_back(entry.path().filename().string());
  }
  return zombies;
}

using testwait::WaitUntil;

class OpenFolder : public ::testing::Test {
 protected:
  // A fake opener that writes its argument count and arguments, one a line, into the
  // record file (through a temporary name, so the test never reads half a record). A
  // lingering one then stays, as a browser might, until the test lets it go (the release
  // file appears), at most 20 s; it writes its process id first.
  void InstallFakeOpener(bool lingers = false) {
    const fs::path script = bin_.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << (lingers ? "echo $$ > \"$OPEN_FOLDER_RECORD.pid\"\n" : "")
                          << "printf '%s\\n' \"$#\" \"$@\" > \"$OPEN_FOLDER_RECORD.part\"\n"
                             "mv \"$OPEN_FOLDER_RECORD.part\" \"$OPEN_FOLDER_RECORD\"\n"
                          << (lingers
                                  ? "i=0\n"
                                    "while [ ! -e \"$OPEN_FOLDER_RECORD.release\" ] && [ $i -lt 2000 ]; do\n"
                                    "  sleep 0.01; i=$((i+1))\n"
                                    "done\n"
                                  : "");
    fs::permissions(script, fs::perms::owner_all);
    path_.emplace("PATH", bin_.path().string() + ":/usr/bin:/bin");
    record_env_.emplace("OPEN_FOLDER_RECORD", Record().string());
  }
  fs::path Record() const { return work_.path() / "record.txt"; }
  fs::path Pid() const { return work_.path() / "record.txt.pid"; }
  void Release() const { std::ofstream(work_.path() / "record.txt.release") << "go\n"; }

  TempDir bin_, work_;
  std::optional<ScopedEnv> path_, record_env_;
};

TEST_F(OpenFolder, PassesTheFolderAsOneLiteralArgument) {
  InstallFakeOpener();
  struct Case {
    fs::path folder;
    std::string expected;
  };
  const fs::path odd = work_.path() / "semi;colon $(touch pwned) `touch pwned` 'q' \"dq\" *";
  const std::vector<Case> cases = {
      {work_.path() / "with space", (work_.path() / "with space").string()},
      {odd, odd.string()},
      {"-help", "./-help"},  // not taken for an option of the opener
      {"/", "/"},
  };
  for (const Case& c : cases) {
    fs::remove(Record());
    std::string error;
    ASSERT_TRUE(platform::OpenFolder(c.folder, &error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Record()); }, testing_limits::kProcess)) << c.folder;
    EXPECT_EQ(ReadAll(Record()), "1\n" + c.expected + "\n") << c.folder;
  }
  EXPECT_FALSE(fs::exists(work_.path() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenFolder, ReturnsAtOnceAndReapsTheOpenerWhenItEnds) {
  InstallFakeOpener(/*lingers=*/true);
  const auto start = platform::TickCount();
  std::string error;
  ASSERT_TRUE(platform::OpenFolder(work_.path(), &error)) << error;
  EXPECT_LT(platform::ElapsedMs(start, platform::TickCount()), 1000u)
      << "the call must not wait for the browser";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Record()); }, testing_limits::kProcess));
  const std::string pidLine = ReadAll(Pid());
  const std::string pid = pidLine.substr(0, pidLine.find('\n'));
  ASSERT_FALSE(pid.empty());
  const fs::path opener = fs::path("/proc") / pid;
  EXPECT_TRUE(fs::exists(opener)) << "the call returned while the opener lingers";
  // Once it ends it must not stay behind as a zombie: a reaped process leaves /proc.
  Release();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(opener); }, testing_limits::kProcess))
      << "the opener was not reaped";
  EXPECT_TRUE(WaitUntil([] { return OwnZombies().empty(); }, testing_limits::kProcess))
      << "zombie children: " << OwnZombies().size();
}

// What became of the request: the opener's exit code, read as xdg-open's manual gives it.
TEST_F(OpenFolder, TheResultIsSettledAsTheOpenerEnds) {
  using State = platform::OpenFolderResult::State;
  struct Case {
    const char* script;
    State state;
    const char* reason;
  } cases[] = {
      {"exit 0", State::kOpened, ""},
      {"exit 3", State::kFailed, "no file manager was found (xdg-open exit code 3)"},
      {"exit 4", State::kFailed, "the program that should open it failed (xdg-open exit code 4)"},
      {"exit 9", State::kFailed, "the folder could not be opened (xdg-open exit code 9)"},
      {"kill -9 $$", State::kFailed, "xdg-open ended by signal 9"},
  };
  path_.emplace("PATH", bin_.path().string() + ":/usr/bin:/bin");
  for (const Case& c : cases) {
    const fs::path script = bin_.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(script, fs::perms::owner_all);
    auto result = std::make_shared<platform::OpenFolderResult>();
    std::string error;
    ASSERT_TRUE(platform::OpenFolder(work_.path(), &error, result)) << error;
    ASSERT_TRUE(WaitUntil([&] { return result->state() != State::kPending; }, testing_limits::kProcess))
        << c.script;
    EXPECT_EQ(result->state(), c.state) << c.script;
    EXPECT_EQ(result->reason(), c.reason) << c.script;
  }
}

TEST_F(OpenFolder, AMissingOpenerIsAClearError) {
  ScopedEnv path("PATH", bin_.path().string());  // an empty folder: no xdg-open anywhere
  std::string error;
  EXPECT_FALSE(platform::OpenFolder(work_.path(), &error));
  EXPECT_EQ(error, "posix_spawnp xdg-open: No such file or directory");
  // Settled at once, in words for people.
  auto result = std::make_shared<platform::OpenFolderResult>();
  EXPECT_FALSE(platform::OpenFolder(work_.path(), nullptr, result));
  EXPECT_EQ(result->state(), platform::OpenFolderResult::State::kFailed);
  EXPECT_EQ(result->reason(), "no file manager can be started (xdg-open is missing)");

  error.clear();
  EXPECT_FALSE(platform::OpenFolder(fs::path(), &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
