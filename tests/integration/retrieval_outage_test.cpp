// tressel-fetch when the instrument goes away or goes quiet, and when the output fails at
// the end: ardo-sim in the instrument namespace, the cable (the host's end of the veth)
// pulled and put back, the instrument restarted, the reply stalled mid-download, the file
// size limited so that a write fails in the last frames. For each: the exit code, the words,
// the JSON, what is left in the folder, and whether the logs can still be had.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/tick.h"
#include "tests/support/fetch_program.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"
#include "tool/archive_check.h"
#include "tool/instrument_session.h"
#include "tool/words/outcome_words.h"

namespace {

namespace fs = std::filesystem;
using testfiles::FolderNames;
using testfiles::ReadFile;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kFetchAgain =
    "The instrument may already count these logs as uploaded: get them again with --include-previous.";

using testfetch::JsonOf;

class RetrievalOutage : public testfetch::FetchFixture {
 protected:
  void TearDown() override {
    if (cut_) PutTheCableBack();
    FetchFixture::TearDown();
  }

  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--register", "--address", "198.51.100.2",       "--state",  state_.path().string(), "--sample-logs",
        "3",          "--stats",   StatsFile().string(), "--verbose"};
    args.insert(args.end(), extra.begin(), extra.end());
    StartSimWith(args);
  }

  // The host's end of the veth down, and up again: to both sides the cable is out, and
  // nothing they send meanwhile arrives until it is back.
  void PullTheCable() {
    std::string output;
    ASSERT_TRUE(
        testnet::RunProgram({"ip", "-n", pair().hostNamespace(), "link", "set", pair().hostInterface(), "down"},
                            &output))
        << output;
    cut_ = true;
  }
  void PutTheCableBack() {
    std::string output;
    EXPECT_TRUE(
        testnet::RunProgram({"ip", "-n", pair().hostNamespace(), "link", "set", pair().hostInterface(), "up"},
                            &output))
        << output;
    cut_ = false;
  }

  int Count(const std::string& key) const {
    const std::string value = testfiles::ReadKeyValues(StatsFile())[key];
    return value.empty() ? 0 : std::atoi(value.c_str());
  }

  bool cut_ = false;
};

// The connection is lost while the instrument prepares: the last status reply said
// "preparing", and the poll after it gets no reply. The retrieval ends as the failure it
// is, within the reply deadline, instead of polling for ever on the stale status.
TEST_F(RetrievalOutage, AnInstrumentLostWhilePreparingEndsTheRetrieval) {
  struct Case {
    const char* what;
    bool restart;  // the instrument restarts (it closes the connection); else the cable is pulled
  } const cases[] = {{"cable pulled", false}, {"instrument restarted", true}};
  for (const Case& c : cases) {
    StartSim({"--prepare-seconds", "60"});
    auto fetch = fetch_->Start({"--json", "--output", Out("logs.zip").string()});
    ASSERT_TRUE(testwait::WaitUntil([&] { return Count("status") >= 1; }, testing_limits::kProcess))
        << c.what << ": " << fetch->Output();
    if (c.restart) {
      StartSim({"--prepare-seconds", "60"});
    } else {
      PullTheCable();
    }
    const std::uint32_t lost = platform::TickCount();
    const testfetch::Run run = fetch_->Finish(*fetch, std::chrono::seconds(15));
    if (cut_) PutTheCableBack();
    ASSERT_TRUE(run.exitCode.has_value()) << c.what << ": still polling: " << run.Both();
    EXPECT_LT(platform::ElapsedMs(lost, platform::TickCount()), 5000u) << c.what;
    EXPECT_EQ(run.exitCode, 4) << c.what << ": " << run.Both();
    EXPECT_TRUE(Contains(run.err, "QX1: The instrument stopped answering.")) << c.what << ": " << run.err;
    EXPECT_FALSE(Contains(run.err, "--include-previous")) << c.what << ": the archive was never asked for";
    const nlohmann::json json = JsonOf(run);
    EXPECT_EQ(json["outcome"]["word"], "no-answer") << c.what;
    EXPECT_EQ(json["may_count_as_uploaded"], false) << c.what;
    EXPECT_TRUE(FolderNames(out_.path()).empty()) << c.what;
  }
}

// The cable goes out for a few seconds while the instrument prepares, and it becomes ready
// meanwhile. The unanswered poll ends the retrieval; no later request is sent on that
// connection, so no late "18 00" is ever taken for the archive, and the instrument, never
// asked for the archive, still holds its logs as new: the next run gets them.
TEST_F(RetrievalOutage, AnOutageWhileTheInstrumentPreparesSavesNoStaleReplyAndLosesNoLogs) {
  StartSim({"--prepare-seconds", "3"});
  auto fetch = fetch_->Start({"--json", "--output", Out("logs.zip").string()});
  ASSERT_TRUE(testwait::WaitUntil([&] { return Count("status") >= 1; }, testing_limits::kProcess))
      << fetch->Output();
  PullTheCable();
  // Out for a few seconds, or until the run has ended, whichever is first.
  testwait::WaitUntil([&] { return !fetch->running(); }, std::chrono::seconds(3));
  PutTheCableBack();
  const testfetch::Run run = fetch_->Finish(*fetch, std::chrono::seconds(30));
  EXPECT_EQ(run.exitCode, 4) << run.Both();
  EXPECT_TRUE(Contains(run.err, "QX1: The instrument stopped answering.")) << run.err;
  EXPECT_EQ(JsonOf(run)["outcome"]["word"], "no-answer");
  EXPECT_TRUE(FolderNames(out_.path()).empty()) << "nothing saved, least of all a status reply";
  EXPECT_EQ(Count("download"), 0) << "no download on a connection with an unanswered request";

  const testfetch::Run again = (*fetch_)({"--output", Out("logs.zip").string()});
  EXPECT_EQ(again.exitCode, 0) << again.Both();
  EXPECT_TRUE(Contains(again.err, "QX1: saved 3 log files")) << again.err;
  EXPECT_EQ(tool::CheckArchive(Out("logs.zip")).entries, 3u);
}

// The instrument goes silent in the middle of the archive and the user presses Ctrl+C (or
// a service manager stops the job): that is a cancel, seen at once, not a cut-off seen
// when the reply deadline (1000 ms after the last frame) runs out. The silence begins
// after the eighth frame, when the writer has every frame that arrived.
TEST_F(RetrievalOutage, ASignalWhileTheInstrumentIsSilentMidDownloadIsACancel) {
  for (const int signal : {SIGINT, SIGTERM}) {
    const std::string what = signal == SIGINT ? "SIGINT" : "SIGTERM";
    StartSim({"--prepare-seconds", "0", "--archive-bytes", "400K", "--fault", "stall-after-frame=7"});
    auto fetch = fetch_->Start({"--output", Out("logs.zip").string()});
    ASSERT_TRUE(sim_->WaitForOutput("reply stalled after frame 7", testing_limits::kProcess))
        << what << ": " << sim_->Output();
    ASSERT_TRUE(fetch->running()) << what;
    const std::uint32_t signalled = platform::TickCount();
    ASSERT_EQ(::kill(fetch->pid(), signal), 0);  // our own child, not yet reaped
    const testfetch::Run run = fetch_->Finish(*fetch, std::chrono::seconds(10));
    EXPECT_LT(platform::ElapsedMs(signalled, platform::TickCount()), 800u) << what << ": not at once";
    EXPECT_EQ(run.exitCode, 128 + signal) << what << ": " << run.Both();
    EXPECT_TRUE(Contains(run.err, "QX1: The retrieval was cancelled; nothing was saved.")) << run.err;
    EXPECT_TRUE(Contains(run.err, kFetchAgain)) << what << ": the archive was asked for: " << run.err;
    EXPECT_TRUE(FolderNames(out_.path()).empty()) << what;
  }
}

// The output fails in the last frames (here: the file size limit, as a full disk would),
// when the link has acknowledged frames ahead of the writer and the instrument may have
// sent everything and counted its logs as uploaded. The run says so and how to get them
// again, in words and in the JSON; asking with --include-previous gets them.
TEST_F(RetrievalOutage, AWriteThatFailsInTheLastFramesSaysHowToGetTheLogsAgain) {
  StartSim({"--prepare-seconds", "0", "--sample-log-size", "400K"});
  // The archive's size, from a first run that keeps it.
  testfetch::Run run = (*fetch_)({"--include-previous", "--output", Out("first.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  const std::uintmax_t size = fs::file_size(Out("first.zip"));
  ASSERT_GT(size, 8u * 8192) << "the archive needs frames to spare";
  fs::remove(Out("first.zip"));
  // Writes stop three frames short of the end; the write fails with EFBIG as on a full
  // disk.
  run = (*fetch_)({"--include-previous", "--json", "--output", Out("logs.zip").string()},
                  {.fileSizeLimitKiB = (size - 3 * 8192) / 1024});
  EXPECT_EQ(run.exitCode, 4) << run.Both();
  EXPECT_TRUE(Contains(run.err, "File too large")) << run.err;
  EXPECT_TRUE(Contains(run.err, kFetchAgain)) << run.err;
  const nlohmann::json json = JsonOf(run);
  EXPECT_EQ(json["outcome"]["word"], "write-failed");
  EXPECT_EQ(json["may_count_as_uploaded"], true);
  EXPECT_TRUE(Contains(json["outcome"]["sentence"].get<std::string>(), kFetchAgain));
  EXPECT_TRUE(FolderNames(out_.path()).empty());

  run = (*fetch_)({"--include-previous", "--output", Out("logs.zip").string()});
  EXPECT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(tool::CheckArchive(Out("logs.zip")).entries, 3u);
}

// One session, two retrievals, as a retrying job makes them: the first ends when the cable
// is pulled while the instrument prepares, and leaves its connection out of step (a status
// request went unanswered). The session closes that connection, and the next retrieval,
// once the cable is back, runs on a fresh one and saves the archive.
TEST_F(RetrievalOutage, TheSessionRetrievesAgainOnAFreshConnectionAfterOneLeftOutOfStep) {
  StartSim({"--prepare-seconds", "2"});
  testnet::ScopedEnv settings("XDG_CONFIG_HOME", config_.path().string());
  const std::unique_ptr<tool::InstrumentSession> session = tool::MakeTcpSession();
  ASSERT_EQ(session->Start().fatal, tool::SessionStart::kReady);
  tool::CancelToken cancel;
  // Should the retrieval never end, the test still does.
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    if (!testwait::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(20))) cancel.Cancel();
  });
  tool::RetrievalOptions options;
  options.target = Out("first.zip");
  options.cancel = &cancel;
  options.progress = [&](const tool::RetrievalProgress& p) {
    if (p.statusPolls >= 1 && !cut_) PullTheCable();
  };
  const tool::RetrievalOutcome first = session->Retrieve(options);
  ended = true;
  watchdog.join();
  PutTheCableBack();
  EXPECT_EQ(first.result, tool::RetrievalResult::kNoAnswer) << tool::DescribeOutcome(first);
  EXPECT_EQ(Count("connections"), 1);

  options.target = Out("second.zip");
  options.progress = {};
  const tool::RetrievalOutcome second = session->Retrieve(options);
  EXPECT_EQ(second.result, tool::RetrievalResult::kSaved) << tool::DescribeOutcome(second);
  EXPECT_EQ(second.check.entries, 3u);
  EXPECT_EQ(Count("connections"), 2) << "a fresh connection for the second retrieval";
  EXPECT_EQ(Count("prepare"), 2);
  session->Close();
  EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"second.zip"});
}

}  // namespace
