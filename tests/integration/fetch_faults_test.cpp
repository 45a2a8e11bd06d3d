// Faults injected into a whole retrieval: tressel-fetch in the host namespace against
// ardo-sim in the instrument namespace, with the output folder full, read-only, not the
// user's to write, missing, behind a symlink loop or removed during the download; with
// deliveries that are empty, damaged or expand without end; with a file that appears at
// the final name meanwhile; and with the program interrupted in each phase. For each: the
// exit code, the message, and what is left in the folder — never a temporary file, never
// a changed existing file.
//
// The small file systems live in this test's own mount namespace (made after the network
// namespaces, and left before they are removed), so nothing is mounted on the machine.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "platform/tick.h"
#include "tests/support/fetch_program.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"
#include "tests/support/zip_builder.h"
#include "tool/archive_check.h"

namespace {

namespace fs = std::filesystem;
using testfiles::FolderNames;
using testfiles::ReadFile;
using testnet::Process;

constexpr const char* kOldArchive = "the archive of last week";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The temporary file beside the final name, while it is being written.
std::optional<fs::path> PartFile(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".part") return entry.path();
  }
  return std::nullopt;
}

class FetchFaults : public testfetch::FetchFixture {
 protected:
  static void SetUpTestSuite() {
    FetchFixture::SetUpTestSuite();
    if (!testnet::IsRoot()) return;
    // A mount namespace of our own for the small file systems; mounts of the machine still
    // reach it (slave), ours never leave it.
    machineMounts_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ownMounts_ = machineMounts_ >= 0 && ::unshare(CLONE_NEWNS) == 0 &&
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
  }
  static void TearDownTestSuite() {
    if (machineMounts_ >= 0) {
      if (ownMounts_) ::setns(machineMounts_, CLONE_NEWNS);
      ::close(machineMounts_);
      machineMounts_ = -1;
    }
    ownMounts_ = false;
    FetchFixture::TearDownTestSuite();
  }

  void SetUp() override {
    FetchFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ownMounts_) << "no mount namespace of our own";
  }
  void TearDown() override {
    FetchFixture::TearDown();
    for (const fs::path& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
  }

  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--register",    "--address", "198.51.100.2", "--state",           state_.path().string(),
        "--sample-logs", "3",         "--stats",      StatsFile().string()};
    if (std::find(extra.begin(), extra.end(), "--prepare-seconds") == extra.end()) {
      args.insert(args.end(), {"--prepare-seconds", "0"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    StartSimWith(args);
  }

  int Count(const std::string& key) const {
    const std::string value = testfiles::ReadKeyValues(StatsFile())[key];
    return value.empty() ? 0 : std::atoi(value.c_str());
  }

  std::unique_ptr<Process> Start(const std::vector<std::string>& args) {
    auto fetch = fetch_->Start(args);
    EXPECT_TRUE(fetch->started()) << fetch->error();
    return fetch;
  }
  testfetch::Run Run(const std::vector<std::string>& args, const testfetch::Launch& how = {}) {
    const testfetch::Run run = Fetch(args, how);
    EXPECT_TRUE(run.exitCode.has_value()) << "it did not end in time: " << run.Both();
    return run;
  }
  // What a run under way has written so far.
  std::string SoFar(Process& fetch) const {
    return "stdout: [" + fetch.Output() + "] stderr: [" + fetch_->Err() + "]";
  }

  bool MountTmpfs(const fs::path& at, const std::string& options) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return false;
    mounts_.push_back(at);
    return true;
  }
  bool MakeReadOnly(const fs::path& at) {
    return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

  static inline int machineMounts_ = -1;
  static inline bool ownMounts_ = false;
  testnet::TempDir crafted_;
  std::vector<fs::path> mounts_;
};

TEST_F(FetchFaults, AFullFolderIsExitFourWithTheReasonAndLeavesTheOldFileAsItWas) {
  const fs::path full = Out("full");
  ASSERT_TRUE(MountTmpfs(full, "size=1m,mode=0755"));
  std::ofstream(full / "logs.zip") << kOldArchive;
  StartSim({"--archive-bytes", "3M"});
  const auto run = Run({"--force", "--output", (full / "logs.zip").string()});
  EXPECT_EQ(run.exitCode, 4) << run.Both();
  EXPECT_TRUE(Contains(run.err, "No space left on device")) << run.Both();
  EXPECT_TRUE(Contains(run.err, (full / "logs.zip").string())) << run.Both();
  EXPECT_EQ(FolderNames(full), std::vector<std::string>{"logs.zip"});
  EXPECT_EQ(ReadFile(full / "logs.zip"), kOldArchive);
}

// Each folder is refused before the instrument is asked for anything.
TEST_F(FetchFaults, AFolderThatCannotBeWrittenIsExitFourWithTheReasonAndThePath) {
  const fs::path readOnly = Out("read-only");
  ASSERT_TRUE(MountTmpfs(readOnly, "size=1m,mode=0755"));
  std::ofstream(readOnly / "logs.zip") << kOldArchive;
  ASSERT_TRUE(MakeReadOnly(readOnly));
  const fs::path notOurs = Out("not-ours");
  fs::create_directory(notOurs);
  std::ofstream(notOurs / "logs.zip") << kOldArchive;
  fs::permissions(notOurs, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(out_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directory_symlink("loop", Out("loop"));
  const struct Case {
    const char* what;
    fs::path folder;
    const char* reason;
    bool asNobody;
    bool existing;
  } cases[] = {
      {"read-only file system", readOnly, "Read-only file system", false, true},
      {"a folder of another user", notOurs, "Permission denied", true, true},
      {"missing", Out("missing"), "No such file or directory", false, false},
      {"a symlink loop", Out("loop"), "Too many levels of symbolic links", false, false},
      {"not a folder", Out("logs.zip"), "Not a directory", false, false},
  };
  std::ofstream(Out("logs.zip")) << kOldArchive;
  for (const auto& c : cases) {
    StartSim();
    // The user gets to read the settings and the login table, nothing more.
    fs::permissions(config_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& entry : fs::recursive_directory_iterator(config_.path())) {
      fs::permissions(entry.path(),
                      fs::perms::group_read | fs::perms::others_read |
                          (entry.is_directory() ? fs::perms::others_exec | fs::perms::group_exec
                                                : fs::perms::none),
                      fs::perm_options::add);
    }
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    const auto run = Run({"--force", "--output", (c.folder / "logs.zip").string()},
                         {.wrapper = c.asNobody ? nobody : std::vector<std::string>{}});
    EXPECT_EQ(run.exitCode, 4) << c.what << ": " << run.Both();
    EXPECT_TRUE(Contains(run.err, c.reason)) << c.what << ": " << run.Both();
    EXPECT_TRUE(Contains(run.err, c.folder.string())) << c.what << ": the folder is named: " << run.Both();
    EXPECT_FALSE(Contains(run.err, "terminate called")) << c.what;
    EXPECT_EQ(Count("prepare"), 0) << c.what << ": nothing is asked of the instrument";
    if (c.existing) {
      EXPECT_EQ(FolderNames(c.folder), std::vector<std::string>{"logs.zip"}) << c.what;
      EXPECT_EQ(ReadFile(c.folder / "logs.zip"), kOldArchive) << c.what;
    }
  }
  EXPECT_EQ(ReadFile(Out("logs.zip")), kOldArchive);
}

TEST_F(FetchFaults, AFolderRemovedDuringTheDownloadIsExitFourAndLeavesNothing) {
  const fs::path folder = Out("sub");
  fs::create_directory(folder);
  // Far more than arrives before the folder goes, and few enough that a sanitizer build on
  // a busy machine still ends within the limit.
  StartSim({"--archive-bytes", "120M"});
  auto fetch = Start({"--output", (folder / "logs.zip").string()});
  ASSERT_TRUE(testwait::WaitUntil(
      [&] {
        const auto part = PartFile(folder);
        std::error_code ec;
        return part && fs::file_size(*part, ec) > (1u << 20);
      },
      std::chrono::seconds(30)));
  fs::remove_all(folder);
  fs::create_directory(folder);
  const auto run = fetch_->Finish(*fetch);
  EXPECT_EQ(run.exitCode, 4) << run.Both();
  EXPECT_TRUE(Contains(run.err, "No such file or directory")) << run.Both();
  EXPECT_TRUE(Contains(run.err, "nothing was saved")) << run.Both();
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{});
}

// Interrupted while it connects, while the instrument is searched for by name, while the
// instrument prepares, during the download and while the archive is checked: it ends
// within two seconds of the signal. Before the last frame the folder is as it was; once the
// whole archive is here the instrument may count its logs as uploaded, so the archive is
// kept (beside the old file, since its check was cut short) and the old file is as it was.
TEST_F(FetchFaults, InterruptedInEachPhaseItEndsPromptlyAndLeavesTheFolderAsItWas) {
  // An archive whose check would take long: about 7 MB that expands to 240 TB, which the
  // check gives up on after a few GB.
  const fs::path crafted = crafted_.path() / "expanding.zip";
  testzip::WriteBytes(crafted, testzip::ExpandingArchive(4095, 60000));
  const struct Phase {
    const char* what;
    std::vector<std::string> sim;
    std::function<bool()> reached;
    bool cancelled;     // the retrieval's own cancel (before it, the signal ends the program)
    bool kept = false;  // the whole archive had arrived: kept, not fully checked
  } phases[] = {
      {"connecting", {"--fault", "no-reply-to=F0"}, [&] { return Count("login") >= 1; }, false},
      {"searching", {"--fault", "accept-delay-ms=60000"}, [&] { return Count("locate") >= 1; }, false},
      {"preparing", {"--prepare-seconds", "30"}, [&] { return Count("status") >= 1; }, true},
      {"downloading",
       {"--archive-bytes", "400M"},
       [&] {
         const auto part = PartFile(out_.path());
         std::error_code ec;
         return part && fs::file_size(*part, ec) > (1u << 20);
       },
       true},
      // Every byte written: the check has begun.
      {"checking",
       {"--archive-file", crafted.string()},
       [&] {
         const auto part = PartFile(out_.path());
         std::error_code ec;
         return part && fs::file_size(*part, ec) == fs::file_size(crafted, ec);
       },
       true,
       true},
  };
  std::ofstream(Out("logs.zip")) << kOldArchive;
  for (const auto& phase : phases) {
    for (int signal : {SIGINT, SIGTERM}) {
      const std::string what = std::string(phase.what) + (signal == SIGINT ? ", SIGINT" : ", SIGTERM");
      StartSim(phase.sim);
      auto fetch = Start({"--force", "--output", Out("logs.zip").string()});
      ASSERT_TRUE(testwait::WaitUntil(phase.reached, std::chrono::seconds(30)))
          << what << ": " << SoFar(*fetch);
      ASSERT_TRUE(fetch->running()) << what << ": " << SoFar(*fetch);
      const auto signalled = platform::TickCount();
      ASSERT_EQ(::kill(fetch->pid(), signal), 0);  // our own child, not yet reaped
      const auto run = fetch_->Finish(*fetch, std::chrono::seconds(10));
      EXPECT_LT(platform::ElapsedMs(signalled, platform::TickCount()), 2000u * testing_limits::kSlowBuild)
          << what;
      if (phase.kept) {
        EXPECT_EQ(run.exitCode, 6) << what << ": " << run.Both();
        // The signal comes once every byte is in the file: in the check it cuts the check
        // short; a moment before it, the check runs held to its second after a cancel.
        const std::string left = "; " + Out("logs.zip").string() + " was left as it was.";
        EXPECT_TRUE(
            Contains(run.err, "but the archive was not fully checked: the check was cancelled" + left) ||
            (Contains(run.err, "but the archive was not fully checked: stopped after 1 s;") &&
             Contains(run.err, left)))
            << what << ": " << run.Both();
        EXPECT_EQ(FolderNames(out_.path()), (std::vector<std::string>{"logs-1.zip", "logs.zip"})) << what;
        fs::remove(Out("logs-1.zip"));
      } else if (phase.cancelled) {
        EXPECT_EQ(run.exitCode, 128 + signal) << what << ": " << run.Both();
        EXPECT_TRUE(Contains(run.err, "QX1: The retrieval was cancelled; nothing was saved."))
            << what << ": " << run.Both();
      } else {
        EXPECT_EQ(run.exitCode, 128 + signal)
            << what << ": nothing to clean up yet, it ends at once: " << run.Both();
      }
      EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"logs.zip"}) << what;
      EXPECT_EQ(ReadFile(Out("logs.zip")), kOldArchive) << what;
    }
  }
}

// An empty delivery, as such and after an over-long status reply was taken as "ready"
// while the instrument was still preparing: no archive, and the old file stays.
TEST_F(FetchFaults, AnEmptyDeliveryIsExitFourAndNeverReplacesAFile) {
  const std::vector<std::vector<std::string>> faults = {
      {"--fault", "reply-bytes=19:0"},
      {"--prepare-seconds", "30", "--fault", "reply-bytes=18:11"},
  };
  for (const auto& fault : faults) {
    StartSim(fault);
    std::ofstream(Out("a.zip"), std::ios::trunc) << kOldArchive;
    const auto run = Run({"--force", "--output", Out("a.zip").string()});
    EXPECT_EQ(run.exitCode, 4) << fault.back() << ": " << run.Both();
    EXPECT_TRUE(Contains(run.err, "The instrument delivered an empty archive (0 bytes); nothing was saved."))
        << run.Both();
    EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"a.zip"}) << fault.back();
    EXPECT_EQ(ReadFile(Out("a.zip")), kOldArchive) << fault.back();
  }
}

TEST_F(FetchFaults, ADamagedArchiveIsKeptBesideTheFileForceWouldReplace) {
  StartSim({"--archive-bytes", "20000"});
  std::ofstream(Out("logs.zip")) << kOldArchive;
  const auto run = Run({"--force", "--output", Out("logs.zip").string()});
  EXPECT_EQ(run.exitCode, 5) << run.Both();
  EXPECT_EQ(ReadFile(Out("logs.zip")), kOldArchive);
  EXPECT_EQ(fs::file_size(Out("logs-1.zip")), 20000u) << "the bytes as delivered";
  EXPECT_TRUE(
      Contains(run.err, "Saved 20.0 kB to " + Out("logs-1.zip").string() + ", but the archive is damaged: "))
      << run.Both();
  EXPECT_TRUE(Contains(run.err, Out("logs.zip").string() + " was left as it was.")) << run.Both();
  EXPECT_EQ(FolderNames(out_.path()), (std::vector<std::string>{"logs-1.zip", "logs.zip"}));
}

TEST_F(FetchFaults, AFileThatAppearsDuringTheRetrievalIsNeverReplacedWithoutForce) {
  StartSim({"--prepare-seconds", "2"});
  auto fetch = Start({"--output", Out("logs.zip").string()});
  ASSERT_TRUE(testwait::WaitUntil([&] { return Count("status") >= 1; }, std::chrono::seconds(30)))
      << SoFar(*fetch);
  std::ofstream(Out("logs.zip")) << "someone else's file";
  const auto run = fetch_->Finish(*fetch);
  EXPECT_EQ(run.exitCode, 2) << run.Both();
  EXPECT_EQ(ReadFile(Out("logs.zip")), "someone else's file");
  const tool::ArchiveCheck kept = tool::CheckArchive(Out("logs-1.zip"));
  EXPECT_TRUE(kept.intact) << kept.problem;
  EXPECT_EQ(kept.entries, 3u);
  EXPECT_TRUE(Contains(run.err, "to " + Out("logs-1.zip").string() + ": " + Out("logs.zip").string() +
                                    " appeared during the retrieval and was left as it was."))
      << run.Both();
  EXPECT_EQ(FolderNames(out_.path()), (std::vector<std::string>{"logs-1.zip", "logs.zip"}));
}

// Saved as delivered, exit 6, and never in place of an existing file.
TEST_F(FetchFaults, AnArchiveThatExpandsWithoutEndIsSavedButNotFullyChecked) {
  // About 1 MB that expands to 22 GB: the check stops at 1 GiB plus 256 times its size.
  const fs::path crafted = crafted_.path() / "expanding.zip";
  const testzip::Bytes bytes = testzip::ExpandingArchive(1100, 20);
  testzip::WriteBytes(crafted, bytes);
  StartSim({"--archive-file", crafted.string()});
  auto run = Run({"--output", Out("logs.zip").string()});
  EXPECT_EQ(run.exitCode, 6) << run.Both();
  EXPECT_TRUE(Contains(run.err, "but the archive was not fully checked: the entries expand to more than"))
      << run.Both();
  EXPECT_EQ(testzip::ReadBytes(Out("logs.zip")), bytes);

  run = Run({"--force", "--output", Out("logs.zip").string()});
  EXPECT_EQ(run.exitCode, 6) << run.Both();
  EXPECT_EQ(FolderNames(out_.path()), (std::vector<std::string>{"logs-1.zip", "logs.zip"}));
  EXPECT_EQ(testzip::ReadBytes(Out("logs-1.zip")), bytes);
}

// The longest names the file system takes are saved (the temporary name beside one is
// kept within the limit), and the folder is flushed to the device after the rename.
TEST_F(FetchFaults, ANameAtTheLimitIsSavedAndTheFolderFlushedAfterTheRename) {
  for (std::size_t length : {240u, 255u}) {
    StartSim();
    const fs::path target = Out(std::string(length - 4, 'n') + ".zip");
    const fs::path trace = crafted_.path() / "trace.txt";
    const auto run = Run({"--output", target.string()},
                         {// The leak check of the address-sanitizer build cannot run under a tracer.
                          .env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
                          .wrapper = {"/usr/bin/strace", "-f", "-y", "-qq", "-s", "4096", "-e",
                                      "trace=rename,renameat,renameat2,fsync", "-o", trace.string()}});
    ASSERT_EQ(run.exitCode, 0) << length << ": " << run.Both();
    EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{target.filename().string()}) << length;
    EXPECT_TRUE(tool::CheckArchive(target).intact);
    // renameat2(AT_FDCWD, ".../.nnn….part", AT_FDCWD, ".../nnn….zip", RENAME_NOREPLACE) = 0, then
    // fsync(5</the/folder>) = 0.
    const std::string calls = ReadFile(trace);
    const std::size_t renamed = calls.find("\"" + target.string() + "\", RENAME_NOREPLACE) = 0");
    ASSERT_NE(renamed, std::string::npos) << calls;
    EXPECT_NE(calls.find("<" + out_.path().string() + ">) = 0", renamed), std::string::npos)
        << "no fsync of the folder after the rename:\n"
        << calls;
    fs::remove(target);
  }
}

}  // namespace
