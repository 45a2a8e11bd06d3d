// The output file and the final step on POSIX: a new file only, a taken name told apart
// from every other failure, and a placement that replaces only when asked to, on every
// file system (with renameat2's no-replace flag, or a hard link where the file system
// lacks the flag, or neither).
#include "platform/output_file.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;
using platform::PlaceResult;
using testfiles::FolderNames;
using testfiles::ReadFile;

void WriteText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Runs body in a child process in which the given system calls fail with the given
// errno, as on a file system that does not offer them; the child's exit code is body's.
int WithSyscallsFailing(const std::vector<std::pair<long, int>>& refused, const std::function<int()>& body) {
  // The filter goes only into a forked child, because a seccomp filter cannot be taken off once
  // set and would stay on the test process for every later test. The parent gets -1 when fork
  // fails or the child did not exit normally, and 100 when the filter could not be installed, so
  // callers compare with 0.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<sock_filter> program;
    // The program loads the system-call number, then for each refused pair compares it: on a match
    // it falls through to a return of SECCOMP_RET_ERRNO carrying the errno in the data bits;
    // otherwise it jumps one instruction, over that return, to the next comparison. A call
    // matching no pair reaches the final ALLOW. For {{SYS_renameat2, EINVAL}} that is four
    // instructions: load, compare, return the error, allow.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const auto& [call, error] : refused) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K,
                                 SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // No-new-privileges must come first: without it an unprivileged process may not install a
    // seccomp filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  // A child ended by a signal also gives -1, which never equals an expected 0.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class OutputFileTest : public ::testing::Test {
 protected:
  fs::path In(const std::string& name) const { return dir_.path() / name; }
  testnet::TempDir dir_;
};

// Each case asks for a new file where it cannot be made; only an existing file of that name may
// set taken, while a missing folder, a file used as a folder and an over-long name are other
// failures.
TEST_F(OutputFileTest, ATakenNameIsToldApartFromOtherFailures) {
  WriteText(In("logs.zip"), "keep me");
  struct Case {
    fs::path path;
    bool taken;
    const char* error;
  } cases[] = {
      {In("logs.zip"), true, "open: File exists"},
      {In("missing") / "logs.zip", false, "open: No such file or directory"},
      {In("logs.zip") / "x", false, "open: Not a directory"},
      {In(std::string(256, 'n')), false, "open: File name too long"},
  };
  for (const auto& c : cases) {
    std::string error;
    // Starting from the opposite of the expected answer proves that CreateNew writes taken rather
    // than leaving it.
    bool taken = !c.taken;
    platform::OutputFile file = platform::OutputFile::CreateNew(c.path, &error, &taken);
    EXPECT_FALSE(file.is_open()) << c.error;
    EXPECT_EQ(taken, c.taken) << c.error;
    EXPECT_EQ(error, c.error);
  }
  // The existing file keeps its content: CreateNew refused rather than truncating it.
  EXPECT_EQ(ReadFile(In("logs.zip")), "keep me");
}

TEST_F(OutputFileTest, AFolderBehindASymlinkLoopFailsWithItsReason) {
  // The link's relative target is its own name, so resolving it never ends and open fails with
  // ELOOP, a failure that must not count as a taken name.
  fs::create_directory_symlink("loop", In("loop"));
  std::string error;
  bool taken = true;
  platform::OutputFile file = platform::OutputFile::CreateNew(In("loop") / "logs.zip", &error, &taken);
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(taken);
  EXPECT_EQ(error, "open: Too many levels of symbolic links");
}

TEST_F(OutputFileTest, TheNameLimitIsTheFileSystems) {
  // 255 is the name limit of the usual Linux file systems; a folder that does not exist gives the
  // same value.
  EXPECT_EQ(platform::MaxNameLength(dir_.path()), 255u);
  EXPECT_EQ(platform::MaxNameLength(In("missing")), 255u) << "a folder that cannot say gives the usual limit";
}

TEST_F(OutputFileTest, PlaceFileReplacesOnlyWhenAskedTo) {
  WriteText(In("new"), "new archive");
  WriteText(In("logs.zip"), "old archive");
  // Without replace, an existing final name is kNameTaken and both files stay as they were.
  platform::Placement placed = platform::PlaceFile(In("new"), In("logs.zip"), false);
  EXPECT_EQ(placed.result, PlaceResult::kNameTaken);
  EXPECT_EQ(ReadFile(In("logs.zip")), "old archive");
  EXPECT_EQ(ReadFile(In("new")), "new archive");

  placed = platform::PlaceFile(In("new"), In("free.zip"), false);
  EXPECT_EQ(placed.result, PlaceResult::kPlaced) << placed.error;
  EXPECT_TRUE(placed.warning.empty()) << placed.warning;
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"free.zip", "logs.zip"}));

  // With replace the file moves over the old one, so only one name remains.
  placed = platform::PlaceFile(In("free.zip"), In("logs.zip"), true);
  EXPECT_EQ(placed.result, PlaceResult::kPlaced) << placed.error;
  EXPECT_EQ(ReadFile(In("logs.zip")), "new archive");
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"logs.zip"});

  // The error names the call each mode uses: renameat2 when the name must stay unreplaced, rename
  // when replacing is allowed.
  placed = platform::PlaceFile(In("gone"), In("logs.zip"), false);
  EXPECT_EQ(placed.result, PlaceResult::kFailed);
  EXPECT_EQ(placed.error, "renameat2: No such file or directory");
  placed = platform::PlaceFile(In("gone"), In("logs.zip"), true);
  EXPECT_EQ(placed.result, PlaceResult::kFailed);
  EXPECT_EQ(placed.error, "rename: No such file or directory");
  EXPECT_EQ(ReadFile(In("logs.zip")), "new archive");
}

// On a file system without renameat2's no-replace flag (EINVAL), and on one without hard
// links either (EPERM), a file of the final name is still never replaced.
TEST_F(OutputFileTest, PlaceFileRefusesToReplaceOnFileSystemsWithoutTheNoReplaceRename) {
  // The first setup refuses only the no-replace rename, so PlaceFile must fall back to a hard
  // link; the second refuses links too, so it must manage with neither.
  const std::vector<std::pair<long, int>> noRenameFlag = {{SYS_renameat2, EINVAL}};
  const std::vector<std::pair<long, int>> noLinksEither = {{SYS_renameat2, EINVAL},
                                                           {SYS_link, EPERM},
                                                           {SYS_linkat, EPERM}};
  // A new folder for each setup, so nothing left by one can affect the other.
  for (const auto& refused : {noRenameFlag, noLinksEither}) {
    testnet::TempDir dir;
    const fs::path from = dir.path() / ".logs.zip.part";
    const fs::path to = dir.path() / "logs.zip";
    WriteText(from, "new archive");
    WriteText(to, "old archive");
    // PlaceFile runs in the filtered child, and only its exit code comes back: 0 for the expected
    // result, 1 otherwise. The files are checked in the parent, which shares the file system with
    // the child.
    EXPECT_EQ(WithSyscallsFailing(refused,
                                  [&] {
                                    return platform::PlaceFile(from, to, false).result ==
                                                   PlaceResult::kNameTaken
                                               ? 0
                                               : 1;
                                  }),
              0);
    EXPECT_EQ(ReadFile(to), "old archive");
    EXPECT_EQ(ReadFile(from), "new archive");

    // With the final name free, the placement must succeed without a warning and leave no second
    // name behind, such as the part file or a link to it.
    fs::remove(to);
    EXPECT_EQ(WithSyscallsFailing(refused,
                                  [&] {
                                    const platform::Placement placed = platform::PlaceFile(from, to, false);
                                    return placed.result == PlaceResult::kPlaced && placed.warning.empty() ? 0
                                                                                                           : 1;
                                  }),
              0);
    EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"logs.zip"}) << "no second name stays";
    EXPECT_EQ(ReadFile(to), "new archive");
  }
}

TEST_F(OutputFileTest, RemoveFileRemovesAFileAndSaysWhyNot) {
  // The second removal fails with unlink's reason, and LongFileName hands back the path as it was
  // given.
  WriteText(In("a"), "x");
  std::string error;
  EXPECT_TRUE(platform::RemoveFile(In("a"), &error)) << error;
  EXPECT_FALSE(platform::RemoveFile(In("a"), &error));
  EXPECT_EQ(error, "unlink: No such file or directory");
  EXPECT_EQ(platform::LongFileName(In("a")), In("a")) << "POSIX names have no length form";
}

}  // namespace
