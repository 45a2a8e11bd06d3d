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
#include "tests/support/netns.h"
#include "tests/support/scripted_link.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using tool::RetrievalResult;

// A download of `bytes` in frames of up to 8 KiB that calls `midway` after the first one.
tool::ArchiveDownloader DeliveringBytes(const testzip::Bytes& bytes, std::function<void()> midway = {}) {
  return [bytes, midway](const ilink::DownloadSink& sink, const std::atomic<bool>*) -> std::int32_t {
    for (std::size_t at = 0; at < bytes.size(); at += 8192) {
      if (!sink(bytes.data() + at, std::min<std::size_t>(8192, bytes.size() - at))) return ilink::kDownloadWriteFailed;
      if (at == 0 && midway) midway();
    }
    return 0;
  };
}

void Ready(testlink::ScriptedLink& link) {
  link.AddReply({0x1D, 0});
  link.AddReply({0x18, 0});
}

testzip::Bytes GoodArchive() { return testzip::Archive(testzip::ThreeLogs()); }

class LogRetrieval : public ::testing::Test {
 protected:
  tool::RetrievalOptions Options() {
    tool::RetrievalOptions options;
    options.target = dir_.path() / "logs.zip";
    return options;
  }
  testnet::TempDir dir_;
  testlink::ScriptedLink link_;
};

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
  const auto outcome = tool::RetrieveLogArchive(link_, DeliveringBytes(GoodArchive(), [&] {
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
