// tressel-fetch --output - into a pipe whose reader has stopped reading: the program is
// blocked on stdout with the pipe full. SIGINT and SIGTERM must still end it at once, with
// the shell's codes, and the reader must get no byte more than the pipe already held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "tests/support/fetch_program.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;

class FetchStalledReader : public testfetch::FetchFixture {
 protected:
  void TearDown() override {
    running_.reset();
    if (reader_ >= 0) ::close(reader_);
    FetchFixture::TearDown();
  }

  // Bytes waiting in the pipe for the reader.
  int Queued() const {
    int queued = 0;
    return ::ioctl(reader_, FIONREAD, &queued) == 0 ? queued : -1;
  }
  // Everything left in the pipe once the writer is gone.
  long Drain() const {
    long total = 0;
    char block[65536];
    for (int i = 0; i < 10000; ++i) {
      const ssize_t got = ::read(reader_, block, sizeof block);
      if (got > 0) {
        total += got;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // end of file (no writer left) or EAGAIN (empty)
    }
    return total;
  }

  testnet::TempDir pipes_, spool_;
  std::unique_ptr<testnet::Process> running_;
  int reader_ = -1;
};

TEST_F(FetchStalledReader, ASignalEndsTheProgramWithinASecondAndTheReaderGetsNoMoreBytes) {
  // An archive much larger than a pipe holds (damaged, which --output - delivers as it came).
  StartSimWith({"--register", "--address", "198.51.100.2", "--state", state_.path().string(),
                "--prepare-seconds", "0", "--archive-bytes", "4M"});
  for (const int signal : {SIGINT, SIGTERM}) {
    const std::string what = signal == SIGINT ? "SIGINT" : "SIGTERM";
    const fs::path fifo = pipes_.path() / ("stdout-" + what);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << what;
    // Opened first and never read until the end: the reader has stalled.
    reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0) << what;
    // The pid is the program's own: the signal is for it.
    running_ = fetch_->Start({"--output", "-"},
                             {.stdoutTo = fifo, .env = {{"TMPDIR", spool_.path().string()}}});
    ASSERT_TRUE(running_->started()) << running_->error();

    const int capacity = ::fcntl(reader_, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0) << what;
    ASSERT_TRUE(testwait::WaitUntil([&] { return Queued() >= capacity; }, std::chrono::seconds(60)))
        << what << ": the pipe never filled; stderr: " << fetch_->Err();
    const int queued = Queued();

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(running_->pid(), signal), 0) << what;
    const std::optional<int> code = running_->WaitForExit(std::chrono::seconds(1));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            sent);
    ASSERT_TRUE(code.has_value()) << what << ": still running a second after the signal";
    EXPECT_EQ(*code, 128 + signal) << what << ": " << fetch_->Err();
    EXPECT_LE(took.count(), 1000) << what;
    EXPECT_EQ(Drain(), queued) << what << ": the reader got bytes written after the signal";
    EXPECT_NE(fetch_->Err().find("could not be written to stdout (interrupted)"), std::string::npos)
        << what << ": " << fetch_->Err();
    EXPECT_EQ(testfiles::FolderNames(spool_.path()), std::vector<std::string>{})
        << what << ": the spool is removed";
    ::close(reader_);
    reader_ = -1;
    running_.reset();
  }
}

}  // namespace
