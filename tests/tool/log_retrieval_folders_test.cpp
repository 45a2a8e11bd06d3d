// The retrieval's POSIX folders: a symlink loop, a folder the user may not write (root
// gives up its rights in a child), and a folder removed while the archive arrives (Windows
// does not let a folder with an open file go).
#include "tool/log_retrieval.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/support/files.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/retrieval_doubles.h"
#include "tests/support/scripted_link.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using tool::RetrievalResult;

using testretrieval::DeliveringBytes;
using testretrieval::GoodArchive;
using testretrieval::Ready;
// The polls run on the fixture's manual clock.
using LogRetrieval = testretrieval::RetrievalFixture;

TEST_F(LogRetrieval, AFolderBehindASymlinkLoopIsAClearFailureBeforeThePrepare) {
  fs::create_directory_symlink("loop", dir_.path() / "loop");
  auto options = Options();
  options.target = dir_.path() / "loop" / "logs.zip";
  const auto outcome = tool::RetrieveLogArchive(link_, DeliveringBytes(GoodArchive()), options);
  EXPECT_EQ(outcome.result, RetrievalResult::kWriteFailed);
  EXPECT_NE(outcome.reason.find("Too many levels of symbolic links"), std::string::npos) << outcome.reason;
  EXPECT_NE(outcome.reason.find((dir_.path() / "loop").string()), std::string::npos) << "the folder is named";
  EXPECT_TRUE(link_.requests().empty());
}

// Root may write anywhere, so the retrieval runs in a child that has given up root.
TEST_F(LogRetrieval, AFolderTheUserMayNotWriteIsAClearFailureBeforeThePrepare) {
  const fs::path folder = dir_.path() / "read-only";
  fs::create_directory(folder);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    testlink::ScriptedLink link;
    tool::RetrievalOptions options;
    options.target = folder / "logs.zip";
    options.clock = &clock_;
    const auto outcome = tool::RetrieveLogArchive(link, DeliveringBytes(GoodArchive()), options);
    if (outcome.result != RetrievalResult::kWriteFailed) ::_exit(11);
    if (outcome.reason.find("Permission denied") == std::string::npos) ::_exit(12);
    if (outcome.reason.find(folder.string()) == std::string::npos) ::_exit(13);
    ::_exit(link.requests().empty() ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root, 11: not write-failed, 12: no reason, "
                                       "13: no folder, 14: the instrument was asked";
  EXPECT_TRUE(testfiles::FolderNames(folder).empty());
}

TEST_F(LogRetrieval, AFolderRemovedDuringTheDownloadIsAFailureThatLeavesNothing) {
  const fs::path folder = dir_.path() / "out";
  fs::create_directory(folder);
  Ready(link_);
  tool::RetrievalOptions options;
  options.target = folder / "logs.zip";
  options.clock = &clock_;
  const auto outcome = tool::RetrieveLogArchive(link_,
                                                DeliveringBytes(GoodArchive(),
                                                                [&] {
                                                                  fs::remove_all(folder);
                                                                  fs::create_directory(folder);
                                                                }),
                                                options);
  EXPECT_EQ(outcome.result, RetrievalResult::kWriteFailed);
  EXPECT_TRUE(outcome.arrivedWhole);
  EXPECT_NE(outcome.reason.find("No such file or directory"), std::string::npos) << outcome.reason;
  EXPECT_TRUE(testfiles::FolderNames(folder).empty());
}

}  // namespace
