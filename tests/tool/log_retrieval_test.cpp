/*
 * Tests the retrieval end to end over a scripted link: a prepare request, status polls half a
 * second apart until the instrument reports ready, the download through a supplied downloader, the
 * archive check, and the move to the final name. The link answers each request with its next
 * scripted reply or failure, and the fixture's manual clock makes pauses and measured times exact.
 * The cases cover refused and failed preparations, unanswered requests, cancels during a pause or
 * a check, a preparation limit, progress and trace output, names near the file system's limit, and
 * which deliveries may replace a file already at the target.
 */
#include "tool/log_retrieval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "link/trace.h"
#include "platform/tick.h"
#include "tests/support/files.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/retrieval_doubles.h"
#include "tests/support/scripted_link.h"
#include "tests/support/wait_until.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using tool::RetrievalResult;

// Status builds a two-byte reply: the request code it answers, then the status byte.
std::vector<std::uint8_t> Status(std::uint8_t request, std::uint8_t status) { return {request, status}; }

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A download that delivers `chunks` and then returns `result`.
tool::ArchiveDownloader Delivering(const std::vector<std::string>& chunks, std::int32_t result = 0,
                                   int* calls = nullptr) {
  // chunks, result and calls are captured by value. calls is a pointer, so the counter it points
  // at must outlive the downloader. A sink that returns false stops the delivery, and the
  // downloader then reports a write failure.
  return [chunks, result, calls](const ilink::DownloadSink& sink, const std::atomic<bool>*) -> std::int32_t {
    if (calls != nullptr) ++*calls;
    for (const auto& c : chunks) {
      if (!sink(reinterpret_cast<const std::uint8_t*>(c.data()), c.size())) return ilink::kDownloadWriteFailed;
    }
    return result;
  };
}

using testretrieval::DeliveringBytes;
using testretrieval::GoodArchive;
using testretrieval::Ready;

// The polls run on the fixture's manual clock.
class LogRetrieval : public testretrieval::RetrievalFixture {
 protected:
  // Only the final name may be in the folder afterwards: no temporary file stays behind.
  std::vector<std::string> FolderContents() {
    // The names come in directory order, so this list is only compared with no name or a single
    // one.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(LogRetrieval, PreparesPollsAndSavesTheArchiveUnderTheFinalName) {
  for (bool includePrevious : {false, true}) {
    testnet::TempDir dir;
    testlink::ScriptedLink link;
    // Three replies: prepare accepted, one poll still preparing (7), one ready (0). The link
    // therefore sees three requests: the prepare and two polls, while the bytes come from the
    // downloader.
    link.AddReply(Status(0x1D, 0));
    link.AddReply(Status(0x18, 7));
    link.AddReply(Status(0x18, 0));
    tool::RetrievalOptions options;
    options.target = dir.path() / "logs.zip";
    options.clock = &clock_;
    options.includePrevious = includePrevious;
    // Two chunks, "PK" and "rest", make the 6 bytes checked below.
    const auto outcome = tool::RetrieveLogArchive(link, Delivering({"PK", "rest"}), options);
    EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
    EXPECT_EQ(outcome.bytes, 6u);
    EXPECT_EQ(outcome.statusPolls, 2u);
    EXPECT_EQ(outcome.path, options.target);
    EXPECT_EQ(ReadAll(options.target), "PKrest");
    EXPECT_FALSE(outcome.check.intact) << "six bytes are no zip archive, and the check says so";
    ASSERT_EQ(link.requests().size(), 3u);
    // The prepare carries includePrevious as its third byte, 1 or 0; a poll is the single byte
    // 0x18.
    EXPECT_EQ(link.requests()[0],
              (std::vector<std::uint8_t>{0x1D, 0x00, includePrevious ? std::uint8_t{1} : std::uint8_t{0}}));
    EXPECT_EQ(link.requests()[1], std::vector<std::uint8_t>{0x18});
    EXPECT_EQ(testfiles::FolderNames(dir.path()), std::vector<std::string>{"logs.zip"});
  }
}

TEST_F(LogRetrieval, StatusSevenThreeTimesThenReadyPollsFourTimesHalfASecondApart) {
  link_.AddReply(Status(0x1D, 0));
  for (int i = 0; i < 3; ++i) link_.AddReply(Status(0x18, 7));
  link_.AddReply(Status(0x18, 0));
  const auto start = clock_.Now();
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), Options());
  const auto elapsed = platform::ElapsedMs(start, clock_.Now());
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
  EXPECT_EQ(outcome.statusPolls, 4u);
  // Four pauses of kStatusPollIntervalMs each, with 10 ms allowed below that.
  EXPECT_GE(elapsed, 4 * tool::kStatusPollIntervalMs - 10);
  // No pause follows the ready reply: the download starts at once.
  EXPECT_EQ(clock_.sleeps(), 4) << "one pause before each poll";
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
      {"status error",
       {{0, Status(0x1D, 0)}, {0, Status(0x18, 7)}, {0, Status(0x18, 5)}},
       Delivering({"x"}),
       RetrievalResult::kPreparationFailed,
       5},
      // The zeroed buffer reads as "accepted"; the first unanswered poll ends it.
      {"no reply at all", {{-4, {}}, {-4, {}}}, Delivering({"x"}), RetrievalResult::kNoAnswer, 0},
      {"no first frame",
       {{0, Status(0x1D, 0)}, {0, Status(0x18, 0)}},
       Delivering({}, ilink::kCannotReadResponse),
       RetrievalResult::kNoAnswer,
       0},
      {"cut off",
       {{0, Status(0x1D, 0)}, {0, Status(0x18, 0)}},
       Delivering({"PK12", "34"}, ilink::kCannotReadResponse),
       RetrievalResult::kCutOff,
       0},
      {"frame rejected",
       {{0, Status(0x1D, 0)}, {0, Status(0x18, 0)}},
       Delivering({"PK12"}, ilink::kDownloadFrameRejected),
       RetrievalResult::kCutOff,
       0},
  };
  // Each case runs in a fresh folder and link. An earlier archive sits at the target to show that
  // no failure touches it or leaves a temporary file beside it.
  for (auto& c : cases) {
    testnet::TempDir dir;
    testlink::ScriptedLink link;
    for (auto& r : c.replies) {
      if (r.result == 0) link.AddReply(r.bytes);
      else link.AddFailure(r.result);
    }
    tool::RetrievalOptions options;
    options.target = dir.path() / "logs.zip";
    options.clock = &clock_;
    WriteAll(options.target, "earlier archive");
    const auto outcome = tool::RetrieveLogArchive(link, c.download, options);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.instrumentStatus, c.instrumentStatus) << c.what;
    EXPECT_EQ(ReadAll(options.target), "earlier archive") << c.what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"logs.zip"}) << c.what;
  }
}

TEST_F(LogRetrieval, AStatusThatIsNotStoredKeepsTheOneBefore) {
  // After a 7, an over-long reply leaves the 7 in place. (An unanswered poll ends the
  // retrieval instead: log_retrieval_outage_test.)
  link_.AddReply(Status(0x1D, 0));
  link_.AddReply(Status(0x18, 7));
  // Eleven bytes is too long to be a status reply, so it is not stored; the 7 before it keeps the
  // retrieval polling, and the ready reply makes the third poll.
  link_.AddReply(std::vector<std::uint8_t>(11, 0));
  link_.AddReply(Status(0x18, 0));
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), Options());
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
  EXPECT_EQ(outcome.statusPolls, 3u);
}

TEST_F(LogRetrieval, AnOverlongFirstStatusReplyStartsTheDownload) {
  link_.AddReply(Status(0x1D, 0));
  // Although every byte of the eleven is 7, the over-long reply is not taken as "preparing": the
  // retrieval downloads once.
  link_.AddReply(std::vector<std::uint8_t>(11, 7));
  int downloads = 0;
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}, 0, &downloads), Options());
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
  EXPECT_EQ(downloads, 1);
}

TEST_F(LogRetrieval, AFolderThatCannotBeWrittenIsReportedBeforeThePrepare) {
  auto options = Options();
  // The folder "missing" does not exist, so the folder check fails with ENOENT before any request
  // is sent.
  options.target = dir_.path() / "missing" / "logs.zip";
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), options);
  EXPECT_EQ(outcome.result, RetrievalResult::kWriteFailed);
  EXPECT_NE(outcome.reason.find("No such file or directory"), std::string::npos) << outcome.reason;
  EXPECT_TRUE(link_.requests().empty());
}

TEST_F(LogRetrieval, AFailedWriteIsReportedWithItsReason) {
  link_.AddReply(Status(0x1D, 0));
  link_.AddReply(Status(0x18, 0));
  // This downloader delivers nothing and reports a write failure; no temporary file may stay
  // behind.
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
  // What it tests is the wake-up by another thread. The pauses run on a clock the canceller
  // steps: 700 ms of it (one whole pause, its poll, and part of the next pause), then it
  // cancels while a piece of the pause is held.
  testclock::SteppedClock clock(0);
  auto options = Options();
  options.cancel = &cancel;
  options.clock = &clock;
  // Fourteen pieces of 50 ms make 700 ms: ten for the first 500 ms pause, then four of the second.
  constexpr int kPiecesBeforeCancel = 14;  // 50 ms each: ten make the first pause
  std::thread canceller([&] {
    for (int piece = 1; piece <= kPiecesBeforeCancel; ++piece) {
      // Before each step, the canceller waits until the retrieval is blocked in exactly that
      // piece, so the clock never runs ahead of it. If a wait times out, the loop stops and the
      // cancel is still sent.
      if (!testwait::WaitUntil([&] { return clock.pauses() == piece && clock.blocked() == 1; })) break;
      clock.Advance(50);
    }
    // The fifteenth piece is never advanced, so only the cancel's wake-up can end it.
    testwait::WaitUntil([&] { return clock.pauses() == kPiecesBeforeCancel + 1 && clock.blocked() == 1; });
    cancel.Cancel();
  });
  const auto start = platform::TickCount();
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), options);
  const auto elapsed = platform::ElapsedMs(start, platform::TickCount());
  canceller.join();
  EXPECT_EQ(outcome.result, RetrievalResult::kCancelled);
  // One poll: the cancel came in the pause before the second.
  EXPECT_EQ(outcome.statusPolls, 1u);
  EXPECT_EQ(clock.Now(), 700u) << "the cancel ended the pause, not its time";
  // Real time is measured here. The limit of 1500 ms shows that the held piece was ended by the
  // wake-up, not waited out.
  EXPECT_LT(elapsed, 1500u);
  EXPECT_EQ(FolderContents(), std::vector<std::string>{});
}

TEST_F(LogRetrieval, ACancelledDownloadLeavesNothing) {
  link_.AddReply(Status(0x1D, 0));
  link_.AddReply(Status(0x18, 0));
  // Two bytes arrive before the downloader reports the cancel, and the partial file must be gone
  // afterwards.
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"PK"}, ilink::kDownloadCancelled),
                                                Options());
  EXPECT_EQ(outcome.result, RetrievalResult::kCancelled);
  EXPECT_EQ(FolderContents(), std::vector<std::string>{});
}

TEST_F(LogRetrieval, APreparationLimitEndsAnEndlessSeven) {
  link_.AddReply(Status(0x1D, 0));
  for (int i = 0; i < 20; ++i) link_.AddReply(Status(0x18, 7));
  auto options = Options();
  // Polls at 500 and 1000 ms both say 7. A third would come at 1500 ms, past the 1200 ms limit, so
  // two polls are counted.
  options.preparationLimit = std::chrono::milliseconds(1200);
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"x"}), options);
  EXPECT_EQ(outcome.result, RetrievalResult::kPreparationTimedOut);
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
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering({"abc", "de"}), options);
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
  // The second-to-last report is the download total, 5 bytes from chunks of 3 and 2; the last is
  // the check with the same count.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front().phase, tool::RetrievalProgress::Phase::kPreparing);
  EXPECT_EQ(seen[seen.size() - 2].phase, tool::RetrievalProgress::Phase::kDownloading);
  EXPECT_EQ(seen[seen.size() - 2].bytes, 5u);
  EXPECT_EQ(seen.back().phase, tool::RetrievalProgress::Phase::kChecking) << "then the archive is checked";
  EXPECT_EQ(seen.back().bytes, 5u);
}

// Every name the file system takes as a final name can be saved: the hidden temporary
// name beside a 240-byte name would be 259 bytes, over the limit of 255.
TEST_F(LogRetrieval, TheTraceGivesThePreparationEachPollTheDownloadInSummaryAndTheCheck) {
  link_.AddReply(Status(0x1D, 0));
  link_.AddReply(Status(0x18, 7));
  link_.AddReply(Status(0x18, 0));
  const testzip::Bytes archive = GoodArchive();
  // Delivered in 8 KiB frames over 1250 ms of the manual clock, so the rate is arithmetic.
  const tool::ArchiveDownloader download = [&](const ilink::DownloadSink& sink,
                                               const std::atomic<bool>*) -> std::int32_t {
    // The archive goes out in 8192-byte frames, and the last frame takes whatever is left.
    for (std::size_t at = 0; at < archive.size(); at += 8192) {
      if (!sink(archive.data() + at, std::min<std::size_t>(8192, archive.size() - at)))
        return ilink::kDownloadWriteFailed;
    }
    // Advancing the manual clock inside the download makes the traced download time exactly 1250
    // ms.
    clock_.Advance(1250);
    return 0;
  };
  std::vector<std::string> lines;
  tool::RetrievalOutcome outcome;
  {
    ilink::ScopedTraceSink sink([&](const std::string& line) { lines.push_back(line); });
    outcome = tool::RetrieveLogArchive(link_, download, Options());
  }
  ASSERT_EQ(outcome.result, RetrievalResult::kSaved);
  // The frame count is rounded up: a partial last frame still counts.
  const std::uint64_t frames = (archive.size() + 8191) / 8192;
  // The rate in tenths of a KiB/s is bytes × 10 × 1000 / (1024 × 1250). For example, 128000 bytes
  // gives 1280000000 / 1280000 = 1000, printed as "100.0 KiB/s".
  const std::uint64_t tenthsKiBs = archive.size() * 10000 / (1024 * 1250);
  const std::vector<std::string> expected = {
      "retrieval: prepare (logs uploaded before left out): status 0 (accepted), result 0 No Error",
      "retrieval: status poll 1 at 500 ms: 7 (preparing), result 0 No Error",
      "retrieval: status poll 2 at 1000 ms: 0 (ready), result 0 No Error",
      "retrieval: download: " + std::to_string(frames) + " frames with data, " +
          std::to_string(archive.size()) + " bytes in 1250 ms (" + std::to_string(tenthsKiBs / 10) + "." +
          std::to_string(tenthsKiBs % 10) + " KiB/s), result 0 No Error",
      "retrieval: archive check: intact, 3 entries, " + std::to_string(archive.size()) + " bytes",
      "retrieval: saved as " + Options().target.string(),
  };
  std::vector<std::string> retrieval;
  // Other trace lines sent to the same sink are left out of the comparison.
  for (const std::string& line : lines) {
    if (line.rfind("retrieval: ", 0) == 0) retrieval.push_back(line);
  }
  EXPECT_EQ(retrieval, expected);

  // A refusal and a failed preparation say so with their status.
  struct Case {
    std::uint8_t prepare, poll;
    const char* line;
  } const cases[] = {
      {3, 0, "retrieval: prepare (logs uploaded before left out): status 3 (refused), result 0 No Error"},
      {0, 2, "retrieval: status poll 1 at 500 ms: 2 (an error), result 0 No Error"},
  };
  for (const Case& c : cases) {
    testlink::ScriptedLink link;
    link.AddReply(Status(0x1D, c.prepare));
    link.AddReply(Status(0x18, c.poll));
    // A fresh clock for each case, so the first poll again falls at 500 ms.
    testclock::ManualClock clock;
    tool::RetrievalOptions options = Options();
    options.clock = &clock;
    lines.clear();
    {
      ilink::ScopedTraceSink sink([&](const std::string& line) { lines.push_back(line); });
      (void)tool::RetrieveLogArchive(link, Delivering({"x"}), options);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
  }
}

TEST_F(LogRetrieval, AFinalNameNearTheNameLimitIsSaved) {
  // Each length includes ".zip". The temporary file must get a name the file system takes even
  // when the final name is at the 255-byte limit.
  for (std::size_t length : {240u, 250u, 255u}) {
    testnet::TempDir dir;
    testlink::ScriptedLink link;
    Ready(link);
    tool::RetrievalOptions options;
    options.target = dir.path() / (std::string(length - 4, 'n') + ".zip");
    options.clock = &clock_;
    const auto outcome = tool::RetrieveLogArchive(link, DeliveringBytes(GoodArchive()), options);
    EXPECT_EQ(outcome.result, RetrievalResult::kSaved) << length << ": " << outcome.reason;
    EXPECT_TRUE(outcome.check.intact) << length;
    EXPECT_EQ(testfiles::FolderNames(dir.path()), std::vector<std::string>{options.target.filename().string()});
  }
  // A name the file system refuses is a clear failure with its reason, not a crash.
  auto options = Options();
  // 260 bytes, over the 255-byte limit, so the folder check fails before the prepare.
  options.target = dir_.path() / (std::string(256, 'n') + ".zip");
  const auto outcome = tool::RetrieveLogArchive(link_, DeliveringBytes(GoodArchive()), options);
  EXPECT_EQ(outcome.result, RetrievalResult::kWriteFailed);
  EXPECT_NE(outcome.reason.find("the name is longer than the 255 the file system takes"), std::string::npos)
      << outcome.reason;
  EXPECT_TRUE(link_.requests().empty()) << "nothing is asked of the instrument";
}

// Zero bytes is no archive: a failure, and the good archive under the name stays.
TEST_F(LogRetrieval, AnEmptyDeliveryIsAFailureAndNeverReplacesAFile) {
  for (bool existing : {false, true}) {
    testnet::TempDir dir;
    testlink::ScriptedLink link;
    Ready(link);
    tool::RetrievalOptions options;
    options.target = dir.path() / "a.zip";
    options.clock = &clock_;
    // Replacement is allowed, so the test shows that zero bytes still never take an existing
    // file's place.
    options.replaceAllowed = true;  // --force
    if (existing) WriteAll(options.target, "a good archive");
    const auto outcome = tool::RetrieveLogArchive(link, Delivering({}), options);
    EXPECT_EQ(outcome.result, RetrievalResult::kEmpty) << existing;
    EXPECT_EQ(testfiles::FolderNames(dir.path()),
              existing ? std::vector<std::string>{"a.zip"} : std::vector<std::string>{});
    if (existing) {
      EXPECT_EQ(ReadAll(options.target), "a good archive");
    }
  }
}

// What happens to a file of the final name, for each kind of delivery and permission.
TEST_F(LogRetrieval, OnlyAnArchiveThatChecksOutReplacesAFileAndOnlyWhenAllowed) {
  tool::ArchiveCheckLimits small;
  // A 1 MiB check budget that does not grow with the archive's size, so the expanding archive
  // cannot be fully checked.
  small.baseBytes = 1u << 20;
  small.bytesPerArchiveByte = 0;
  const struct Case {
    const char* what;
    testzip::Bytes delivery;
    bool replaceAllowed;
    const char* savedAs;  // the archive's name afterwards
    tool::ArchiveState state;
  } cases[] = {
      {"intact, allowed", GoodArchive(), true, "logs.zip", tool::ArchiveState::kIntact},
      {"intact, not allowed", GoodArchive(), false, "logs-1.zip", tool::ArchiveState::kIntact},
      {"damaged, allowed", testzip::Bytes(5000, 'x'), true, "logs-1.zip", tool::ArchiveState::kDamaged},
      {"not fully checked, allowed", testzip::ExpandingArchive(2, 10), true, "logs-1.zip",
       tool::ArchiveState::kNotFullyChecked},
  };
  for (const auto& c : cases) {
    testnet::TempDir dir;
    testlink::ScriptedLink link;
    Ready(link);
    tool::RetrievalOptions options;
    options.target = dir.path() / "logs.zip";
    options.clock = &clock_;
    options.replaceAllowed = c.replaceAllowed;
    options.checkLimits = small;
    WriteAll(options.target, "last week's archive");
    const auto outcome = tool::RetrieveLogArchive(link, DeliveringBytes(c.delivery), options);
    ASSERT_EQ(outcome.result, RetrievalResult::kSaved) << c.what << ": " << outcome.reason;
    EXPECT_EQ(outcome.check.state, c.state) << c.what << ": " << outcome.check.problem;
    EXPECT_EQ(outcome.path, dir.path() / c.savedAs) << c.what;
    // keptBeside holds whenever the archive did not take the target's own name.
    EXPECT_EQ(outcome.keptBeside, std::string(c.savedAs) != "logs.zip") << c.what;
    // The kept file holds the bytes exactly as delivered, even when they are damaged or not fully
    // checked.
    EXPECT_EQ(testzip::ReadBytes(outcome.path), c.delivery) << c.what << ": the bytes as delivered";
    if (outcome.keptBeside) {
      EXPECT_EQ(ReadAll(options.target), "last week's archive") << c.what;
      EXPECT_EQ(testfiles::FolderNames(dir.path()), (std::vector<std::string>{"logs-1.zip", "logs.zip"}))
          << c.what;
    } else {
      EXPECT_EQ(testfiles::FolderNames(dir.path()), std::vector<std::string>{"logs.zip"}) << c.what;
    }
  }
}

TEST_F(LogRetrieval, AFileThatAppearsDuringTheDownloadIsNeverOverwritten) {
  Ready(link_);
  auto options = Options();
  // logs-1.zip is already taken, so once the target appears during the download, the first free
  // name is logs-2.zip.
  WriteAll(dir_.path() / "logs-1.zip", "taken as well");
  const auto outcome = tool::RetrieveLogArchive(
      link_, DeliveringBytes(GoodArchive(), [&] { WriteAll(options.target, "someone else's file"); }), options);
  ASSERT_EQ(outcome.result, RetrievalResult::kSaved) << outcome.reason;
  EXPECT_TRUE(outcome.keptBeside);
  EXPECT_EQ(outcome.path, dir_.path() / "logs-2.zip") << "the first free name";
  EXPECT_EQ(ReadAll(options.target), "someone else's file");
  EXPECT_EQ(ReadAll(dir_.path() / "logs-1.zip"), "taken as well");
  EXPECT_TRUE(outcome.check.intact);
  EXPECT_EQ(testfiles::FolderNames(dir_.path()),
            (std::vector<std::string>{"logs-1.zip", "logs-2.zip", "logs.zip"}));
}

// The whole archive is here and the instrument may count it as delivered: a cancel cuts
// the check short but keeps the archive, as not fully checked.
TEST_F(LogRetrieval, ACancelWhileTheArchiveIsCheckedEndsTheCheckAndKeepsTheArchive) {
  Ready(link_);
  tool::CancelToken cancel;
  auto options = Options();
  options.cancel = &cancel;
  // A budget of 2^50 bytes, which no real check reaches before the cancel.
  options.checkLimits.baseBytes = std::uint64_t{1} << 50;  // the check would run for hours
  std::uint32_t cancelled = 0;
  options.progress = [&](const tool::RetrievalProgress& p) {
    if (p.phase != tool::RetrievalProgress::Phase::kChecking) return;
    // The cancel is sent from the first checking report; the check must stop within a second of
    // it.
    cancelled = platform::TickCount();
    cancel.Cancel();
  };
  const auto outcome = tool::RetrieveLogArchive(link_, DeliveringBytes(testzip::ExpandingArchive(64, 60000)),
                                                options);
  EXPECT_LT(platform::ElapsedMs(cancelled, platform::TickCount()), 1000u);
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved);
  EXPECT_TRUE(outcome.arrivedWhole);
  EXPECT_EQ(outcome.check.state, tool::ArchiveState::kNotFullyChecked);
  EXPECT_EQ(outcome.check.problem, "not fully checked: the check was cancelled");
  EXPECT_EQ(outcome.path, options.target);
  EXPECT_EQ(FolderContents(), std::vector<std::string>{"logs.zip"});
}

}  // namespace
