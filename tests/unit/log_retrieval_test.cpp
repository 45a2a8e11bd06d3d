/*
 * Drives RetrieveLogArchive against a ScriptedLink that plays back queued replies or failures, and
 * a fake downloader that feeds chunks to the sink. A retrieval sends a prepare request (0x1D)
 * carrying the include-previous flag, polls status (0x18) with pauses while the answer is 7, and
 * downloads once it is 0. The tests then check the result, the poll count, the bytes on disk and
 * that only the final name is in the folder. An existing file at the target must survive any
 * failure. Cancels, a preparation limit and progress reports are checked through RetrievalOptions.
 */
#include "tool/log_retrieval.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/tick.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_link.h"

namespace {

namespace fs = std::filesystem;
using tool::RetrievalResult;

// A reply is the request code it answers followed by the status byte.
std::vector<std::uint8_t> Status(std::uint8_t request, std::uint8_t status) { return {request, status}; }

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A download that delivers `chunks` and then returns `result`.
tool::ArchiveDownloader Delivering(std::vector<std::string> chunks, std::int32_t result = 0,
                                   int* calls = nullptr) {
  // Chunks are captured by value, so the downloader can run after the vector is gone; a sink that
  // refuses a chunk ends the download as a write failure, and the cancel flag is ignored.
  return [chunks, result, calls](const ilink::DownloadSink& sink, const std::atomic<bool>*) -> std::int32_t {
    if (calls != nullptr) ++*calls;
    for (const auto& c : chunks) {
      if (!sink(reinterpret_cast<const std::uint8_t*>(c.data()), c.size())) return ilink::kDownloadWriteFailed;
    }
    return result;
  };
}

class LogRetrieval : public ::testing::Test {
 protected:
  tool::RetrievalOptions Options() {
    tool::RetrievalOptions options;
    options.target = dir_.path() / "logs.zip";
    return options;
  }
  // Only the final name may be in the folder afterwards: no temporary file stays behind.
  std::vector<std::string> FolderContents() {
    std::vector<std::string> names;
    // With no more than one file expected, the unordered directory listing can be compared
    // directly.
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    return names;
  }
  testnet::TempDir dir_;
  testlink::ScriptedLink link_;
};

TEST_F(LogRetrieval, PreparesPollsAndSavesTheArchiveUnderTheFinalName) {
  // A fresh link each round, so the request log holds only this round's requests.
  for (bool includePrevious : {false, true}) {
    testlink::ScriptedLink link;
    link.AddReply(Status(0x1D, 0));
    link.AddReply(Status(0x18, 7));
    link.AddReply(Status(0x18, 0));
    auto options = Options();
    options.includePrevious = includePrevious;
    const auto outcome = tool::RetrieveLogArchive(link, Delivering({"PK", "rest"}), options);
    EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
    // "PK" and "rest" give 6 bytes; the two polls answered 7 and then 0.
    EXPECT_EQ(outcome.bytes, 6u);
    EXPECT_EQ(outcome.statusPolls, 2u);
    EXPECT_EQ(outcome.path, options.target);
    EXPECT_EQ(ReadAll(options.target), "PKrest");
    // The check runs on every saved file, and a failed check still leaves the result kSaved.
    EXPECT_FALSE(outcome.check.intact) << "six bytes are no zip archive, and the check says so";
    ASSERT_EQ(link.requests().size(), 3u);
    // The third byte of the prepare request is the include-previous flag.
    EXPECT_EQ(link.requests()[0], (std::vector<std::uint8_t>{0x1D, 0x00, includePrevious ? std::uint8_t{1} : std::uint8_t{0}}));
    EXPECT_EQ(link.requests()[1], std::vector<std::uint8_t>{0x18});
    EXPECT_EQ(FolderContents(), std::vector<std::string>{"logs.zip"});
  }
}

TEST_F(LogRetrieval, StatusSevenThreeTimesThenReadyPollsFourTimesHalfASecondApart) {
  link_.AddReply(Status(0x1D, 0));
  for (int i = 0; i < 3; ++i) link_.AddReply(Status(0x18, 7));
  link_.AddReply(Status(0x18, 0));
  const auto start = platform::TickCount();
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), Options());
  const auto elapsed = platform::ElapsedMs(start, platform::TickCount());
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
  EXPECT_EQ(outcome.statusPolls, 4u);
  // The bound counts four pauses, so one comes before the first poll; 10 ms allows for tick
  // granularity.
  EXPECT_GE(elapsed, 4 * tool::kStatusPollIntervalMs - 10);
}

TEST_F(LogRetrieval, FailuresLeaveNoFileAndAnExistingFileUntouched) {
  struct Case {
    const char* what;
    std::vector<testlink::ScriptedReply> replies;
    tool::ArchiveDownloader download;
    RetrievalResult result;
    std::uint8_t instrumentStatus;
  } cases[] = {
      {"prepare refused", {{0, Status(0x1D, 3)}}, Delivering({"x"}), RetrievalResult::kPrepareRefused, 3},
      {"status error", {{0, Status(0x1D, 0)}, {0, Status(0x18, 7)}, {0, Status(0x18, 5)}},
       Delivering({"x"}), RetrievalResult::kPreparationFailed, 5},
      // The zeroed buffer reads as "accepted"; the first unanswered poll ends it.
      {"no reply at all", {{-4, {}}, {-4, {}}}, Delivering({"x"}), RetrievalResult::kNoAnswer, 0},
      {"no first frame", {{0, Status(0x1D, 0)}, {0, Status(0x18, 0)}},
       Delivering({}, ilink::kCannotReadResponse), RetrievalResult::kNoAnswer, 0},
      {"cut off", {{0, Status(0x1D, 0)}, {0, Status(0x18, 0)}},
       Delivering({"PK12", "34"}, ilink::kCannotReadResponse), RetrievalResult::kCutOff, 0},
      {"frame rejected", {{0, Status(0x1D, 0)}, {0, Status(0x18, 0)}},
       Delivering({"PK12"}, ilink::kDownloadFrameRejected), RetrievalResult::kCutOff, 0},
  };
  for (auto& c : cases) {
    testnet::TempDir dir;
    testlink::ScriptedLink link;
    for (auto& r : c.replies) {
      // A result of 0 queues a reply; any other value queues that failure code.
      if (r.result == 0) link.AddReply(r.bytes); else link.AddFailure(r.result);
    }
    tool::RetrievalOptions options;
    options.target = dir.path() / "logs.zip";
    // The earlier file must come through every failure unchanged.
    WriteAll(options.target, "earlier archive");
    const auto outcome = tool::RetrieveLogArchive(link, c.download, options);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.instrumentStatus, c.instrumentStatus) << c.what;
    EXPECT_EQ(ReadAll(options.target), "earlier archive") << c.what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Only the earlier file remains: no partial download is left beside it.
    EXPECT_EQ(names, std::vector<std::string>{"logs.zip"}) << c.what;
  }
}

TEST_F(LogRetrieval, AStatusThatIsNotStoredKeepsTheOneBefore) {
  // After a 7, an unanswered poll and an over-long reply both leave the 7 in place.
  link_.AddReply(Status(0x1D, 0));
  link_.AddReply(Status(0x18, 7));
  link_.AddFailure(ilink::kCannotReadResponse);
  // An 11-byte reply is too long to hold a status, so it is not stored; four polls are counted: 7,
  // failure, long reply, 0.
  link_.AddReply(std::vector<std::uint8_t>(11, 0));
  link_.AddReply(Status(0x18, 0));
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), Options());
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
  EXPECT_EQ(outcome.statusPolls, 4u);
}

TEST_F(LogRetrieval, AnOverlongFirstStatusReplyStartsTheDownload) {
  link_.AddReply(Status(0x1D, 0));
  // The over-long reply is not stored, so the prepare's status of 0 still stands and the download
  // starts at once.
  link_.AddReply(std::vector<std::uint8_t>(11, 7));
  int downloads = 0;
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}, 0, &downloads), Options());
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
  EXPECT_EQ(downloads, 1);
}

TEST_F(LogRetrieval, AFolderThatCannotBeWrittenIsReportedBeforeThePrepare) {
  auto options = Options();
  options.target = dir_.path() / "missing" / "logs.zip";
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), options);
  EXPECT_EQ(outcome.result, RetrievalResult::kWriteFailed);
  EXPECT_NE(outcome.reason.find("No such file or directory"), std::string::npos) << outcome.reason;
  // The folder is checked before anything is sent to the instrument.
  EXPECT_TRUE(link_.requests().empty());
}

TEST_F(LogRetrieval, AFailedWriteIsReportedWithItsReason) {
  link_.AddReply(Status(0x1D, 0));
  link_.AddReply(Status(0x18, 0));
  // The downloader fails without writing a byte; no target existed, so the folder stays empty.
  const tool::ArchiveDownloader failing = [](const ilink::DownloadSink&, const std::atomic<bool>*) {
    return ilink::kDownloadWriteFailed;
  };
  const auto outcome = tool::RetrieveLogArchive(link_, failing, Options());
  EXPECT_EQ(outcome.result, RetrievalResult::kWriteFailed);
  EXPECT_EQ(FolderContents(), std::vector<std::string>{});
}

TEST_F(LogRetrieval, ACancelDuringPreparationEndsThePauseAtOnce) {
  link_.AddReply(Status(0x1D, 0));
  for (int i = 0; i < 20; ++i) link_.AddReply(Status(0x18, 7));
  tool::CancelToken cancel;
  auto options = Options();
  options.cancel = &cancel;
  std::thread canceller([&] {
    // The cancel comes while the link would keep answering 7 for twenty polls.
    platform::SleepMs(700);
    cancel.Cancel();
  });
  const auto start = platform::TickCount();
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), options);
  const auto elapsed = platform::ElapsedMs(start, platform::TickCount());
  canceller.join();
  EXPECT_EQ(outcome.result, RetrievalResult::kCancelled);
  // Finishing well under 1.5 s shows the pause between polls ends on cancel instead of running
  // out.
  EXPECT_LT(elapsed, 1500u);
  EXPECT_EQ(FolderContents(), std::vector<std::string>{});
}

TEST_F(LogRetrieval, ACancelledDownloadLeavesNothing) {
  link_.AddReply(Status(0x1D, 0));
  link_.AddReply(Status(0x18, 0));
  // The downloader reports a cancel after two bytes reached the sink; those bytes must not remain.
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"PK"}, ilink::kDownloadCancelled), Options());
  EXPECT_EQ(outcome.result, RetrievalResult::kCancelled);
  EXPECT_EQ(FolderContents(), std::vector<std::string>{});
}

TEST_F(LogRetrieval, APreparationLimitEndsAnEndlessSeven) {
  link_.AddReply(Status(0x1D, 0));
  for (int i = 0; i < 20; ++i) link_.AddReply(Status(0x18, 7));
  auto options = Options();
  options.preparationLimit = std::chrono::milliseconds(1200);
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), options);
  EXPECT_EQ(outcome.result, RetrievalResult::kPreparationTimedOut);
  // The 1200 ms limit is reached after two polls, long before the twenty queued replies run out.
  EXPECT_EQ(outcome.statusPolls, 2u);
  EXPECT_EQ(FolderContents(), std::vector<std::string>{});
}

TEST_F(LogRetrieval, ProgressReportsPreparationThenBytes) {
  link_.AddReply(Status(0x1D, 0));
  link_.AddReply(Status(0x18, 7));
  link_.AddReply(Status(0x18, 0));
  std::vector<tool::RetrievalProgress> seen;
  auto options = Options();
  options.progress = [&](const tool::RetrievalProgress& p) { seen.push_back(p); };
  tool::RetrieveLogArchive(link_, Delivering({"abc", "de"}), options);
  // At least one preparing report comes first and the last report counts all 5 downloaded bytes
  // ("abc" and "de").
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().phase, tool::RetrievalProgress::Phase::kPreparing);
  EXPECT_EQ(seen.back().phase, tool::RetrievalProgress::Phase::kDownloading);
  EXPECT_EQ(seen.back().bytes, 5u);
}

TEST(DescribeOutcome, OneSentencePerResult) {
  tool::RetrievalOutcome o;
  o.result = RetrievalResult::kPrepareRefused;
  o.instrumentStatus = 3;
  // Each result is put as a single sentence, which for a failure also says that nothing was saved.
  EXPECT_EQ(tool::DescribeOutcome(o), "The instrument refused to prepare the log archive (status 3).");
  o.result = RetrievalResult::kCutOff;
  o.bytes = 8192;
  EXPECT_EQ(tool::DescribeOutcome(o), "The download was cut off after 8192 bytes; nothing was saved.");
  o.result = RetrievalResult::kWriteFailed;
  o.reason = "write: No space left on device";
  EXPECT_EQ(tool::DescribeOutcome(o),
            "The archive could not be written (write: No space left on device); nothing was saved.");
  o.result = RetrievalResult::kSaved;
  o.path = "/data/logs.zip";
  o.bytes = 1234;
  o.check.intact = true;
  o.check.entries = 1;
  // The saved sentence gives the entry count and size, and the damaged one the check's problem
  // text.
  EXPECT_EQ(tool::DescribeOutcome(o), "Saved 1 log file (1234 bytes) to /data/logs.zip.");
  o.check.intact = false;
  o.check.problem = "entry a.log is damaged (CRC error)";
  EXPECT_EQ(tool::DescribeOutcome(o),
            "Saved 1234 bytes to /data/logs.zip, but the archive is damaged: entry a.log is damaged (CRC error).");
}

}  // namespace
