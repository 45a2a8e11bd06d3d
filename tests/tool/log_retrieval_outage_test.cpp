// The retrieval when the instrument or the user cuts it short: a poll that gets no reply, a
// cancel from a signal handler, a cancel after the whole archive has arrived, and which
// failures may have left the logs counted as uploaded. Over a scripted link, on a manual
// clock where the timing is what is tested.
#include "tool/log_retrieval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/retrieval_doubles.h"
#include "tests/support/scripted_link.h"
#include "tests/support/zip_builder.h"
#include "tool/words/outcome_words.h"

namespace {

namespace fs = std::filesystem;
using testretrieval::DeliveringBytes;
using testretrieval::GoodArchive;
using tool::RetrievalResult;

// A download that delivers `bytes` and then returns `result`, calling `after` once the
// bytes are in (a cancel that comes in the last frames, say).
tool::ArchiveDownloader Delivering(const std::string& bytes, std::int32_t result,
                                   const std::function<void()>& after = {}, int* calls = nullptr) {
  return [=](const ilink::DownloadSink& sink, const std::atomic<bool>*) -> std::int32_t {
    if (calls != nullptr) ++*calls;
    if (!bytes.empty() && !sink(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
      return ilink::kDownloadWriteFailed;
    }
    if (after) after();
    return result;
  };
}

using RetrievalOutage = testretrieval::RetrievalFixture;

// The last reply said "preparing"; the link then gets no reply (the cable was pulled, the
// instrument restarted). The byte in the buffer is that old reply's: it ends here instead
// of polling on it for ever, and nothing more is asked.
TEST_F(RetrievalOutage, APollWithoutAReplyEndsTheRetrievalWhateverTheStatusBefore) {
  struct Case {
    const char* what;
    std::vector<testlink::ScriptedReply> replies;  // after the accepted prepare
    std::uint32_t polls;
  } const cases[] = {
      {"the first poll", {{ilink::kCannotReadResponse, {}}}, 1},
      {"after three sevens",
       {{0, {0x18, 7}}, {0, {0x18, 7}}, {0, {0x18, 7}}, {ilink::kCannotReadResponse, {}}},
       4},
      {"the poll could not be sent", {{0, {0x18, 7}}, {ilink::kCannotSendMessage, {}}}, 2},
  };
  for (const Case& c : cases) {
    testnet::TempDir dir;
    testlink::ScriptedLink link;
    link.AddReply({0x1D, 0});
    for (const auto& r : c.replies) {
      if (r.result == 0) link.AddReply(r.bytes);
      else link.AddFailure(r.result);
    }
    for (int i = 0; i < 20; ++i) link.AddReply({0x18, 7});  // what a stale byte would go on saying
    tool::RetrievalOptions options = Options();
    options.target = dir.path() / "logs.zip";
    int downloads = 0;
    const auto outcome = tool::RetrieveLogArchive(link, Delivering("PK", 0, {}, &downloads), options);
    EXPECT_EQ(outcome.result, RetrievalResult::kNoAnswer) << c.what;
    EXPECT_EQ(outcome.statusPolls, c.polls) << c.what;
    EXPECT_EQ(link.requests().size(), 1 + c.polls) << c.what << ": nothing is asked after the unanswered poll";
    EXPECT_EQ(downloads, 0) << c.what;
    EXPECT_FALSE(outcome.mayCountAsUploaded) << c.what << ": the archive was never asked for";
    EXPECT_EQ(tool::DescribeOutcome(outcome), "The instrument stopped answering.") << c.what;
    EXPECT_TRUE(testfiles::FolderNames(dir.path()).empty()) << c.what;
  }
}

// An unanswered prepare may still be answered: no status request follows it.
TEST_F(RetrievalOutage, APrepareWithoutAReplyAsksNothingMore) {
  link_.AddFailure(ilink::kCannotReadResponse);
  link_.AddReply({0x18, 0});
  const auto outcome = tool::RetrieveLogArchive(link_, Delivering("PK", 0), Options());
  EXPECT_EQ(outcome.result, RetrievalResult::kNoAnswer);
  EXPECT_EQ(link_.requests().size(), 1u);
  EXPECT_EQ(clock_.sleeps() + clock_.waits(), 0) << "no pause before a poll that is not sent";
}

// A signal handler sets the cancel but cannot wake the pause before the next poll: the
// pause looks at it often enough that the retrieval ends within a tenth of a second.
TEST_F(RetrievalOutage, ACancelFromASignalHandlerIsSeenWithinATenthOfASecondWhilePreparing) {
  for (int wait : {1, 3, 12}) {
    tool::CancelToken cancel;
    // The cancel flag set the way a signal handler sets it (no wake-up) as the retrieval
    // begins its n-th wait.
    testclock::ManualClock clock;
    std::uint32_t signalledAt = 0;
    clock.AtWait(wait, [&] {
      cancel.CancelFromSignal();
      signalledAt = clock.Peek();
    });
    testlink::ScriptedLink link;
    link.AddReply({0x1D, 0});
    for (int i = 0; i < 20; ++i) link.AddReply({0x18, 7});
    tool::RetrievalOptions options = Options();
    options.cancel = &cancel;
    options.clock = &clock;
    const auto outcome = tool::RetrieveLogArchive(link, Delivering("PK", 0), options);
    EXPECT_EQ(outcome.result, RetrievalResult::kCancelled) << wait;
    EXPECT_LE(clock.Peek() - signalledAt, 100u) << "the signal at wait " << wait;
    EXPECT_TRUE(testfiles::FolderNames(dir_.path()).empty()) << wait;
  }
}

// The whole archive has arrived when the cancel comes (Ctrl+C in the last frames, the
// dialog closed): the instrument has sent everything and may count the logs as uploaded,
// so the archive is written, checked and saved as usual.
TEST_F(RetrievalOutage, ACancelAfterTheLastFrameSavesTheArchiveAsUsual) {
  testretrieval::Ready(link_);
  tool::CancelToken cancel;
  auto options = Options();
  options.cancel = &cancel;
  const testzip::Bytes archive = GoodArchive();
  const tool::ArchiveDownloader download = [&](const ilink::DownloadSink& sink, const std::atomic<bool>* flag) {
    const std::int32_t result = DeliveringBytes(archive)(sink, flag);
    cancel.Cancel();  // after the last frame, before the retrieval writes it out and checks it
    return result;
  };
  const auto outcome = tool::RetrieveLogArchive(link_, download, options);
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved) << tool::DescribeOutcome(outcome);
  EXPECT_TRUE(outcome.check.intact) << outcome.check.problem;
  EXPECT_EQ(outcome.path, options.target);
  EXPECT_EQ(testzip::ReadBytes(options.target), archive);
  EXPECT_EQ(tool::ExitCodeFor(outcome), tool::kExitSaved);
  EXPECT_FALSE(outcome.mayCountAsUploaded);
}

// The same cancel before an archive whose check would take hours (one that expands without
// end): the check runs for a second at most, and the archive is still kept.
TEST_F(RetrievalOutage, ACancelInTheLastFramesHoldsALongCheckToASecondAndKeepsTheArchive) {
  testretrieval::Ready(link_);
  tool::CancelToken cancel;
  auto options = Options();
  options.cancel = &cancel;
  options.checkLimits.baseBytes = std::uint64_t{1} << 50;
  const testzip::Bytes archive = testzip::ExpandingArchive(64, 60000);
  const tool::ArchiveDownloader download = [&](const ilink::DownloadSink& sink, const std::atomic<bool>* flag) {
    const std::int32_t result = DeliveringBytes(archive)(sink, flag);
    cancel.Cancel();
    return result;
  };
  const auto outcome = tool::RetrieveLogArchive(link_, download, options);
  EXPECT_EQ(outcome.result, RetrievalResult::kSaved) << tool::DescribeOutcome(outcome);
  EXPECT_EQ(outcome.check.state, tool::ArchiveState::kNotFullyChecked);
  EXPECT_EQ(outcome.check.problem.rfind("not fully checked: stopped after 1 s", 0), 0u)
      << outcome.check.problem;
  EXPECT_EQ(testzip::ReadBytes(options.target), archive);
}

// Every failure once the archive was asked for may have left the logs counted as uploaded
// (the link acknowledges frames ahead of the writer, so the instrument can have sent it
// all); the words then say how to get them again, each front end its own way.
TEST_F(RetrievalOutage, EveryFailureAfterTheDownloadRequestSaysHowToGetTheLogsAgain) {
  struct Case {
    const char* what;
    std::vector<testlink::ScriptedReply> replies;
    tool::ArchiveDownloader download;
    RetrievalResult result;
    bool mayCount;
  } const cases[] = {
      {"cut off",
       {{0, {0x1D, 0}}, {0, {0x18, 0}}},
       Delivering("PK12", ilink::kDownloadNoFrame),
       RetrievalResult::kCutOff,
       true},
      {"no first frame",
       {{0, {0x1D, 0}}, {0, {0x18, 0}}},
       Delivering("", ilink::kDownloadNoFrame),
       RetrievalResult::kNoAnswer,
       true},
      {"frame rejected",
       {{0, {0x1D, 0}}, {0, {0x18, 0}}},
       Delivering("PK12", ilink::kDownloadFrameRejected),
       RetrievalResult::kCutOff,
       true},
      {"write failed",
       {{0, {0x1D, 0}}, {0, {0x18, 0}}},
       Delivering("PK12", ilink::kDownloadWriteFailed),
       RetrievalResult::kWriteFailed,
       true},
      {"cancelled mid-download",
       {{0, {0x1D, 0}}, {0, {0x18, 0}}},
       Delivering("PK12", ilink::kDownloadCancelled),
       RetrievalResult::kCancelled,
       true},
      {"download request not sent",
       {{0, {0x1D, 0}}, {0, {0x18, 0}}},
       Delivering("", ilink::kDownloadNotSent),
       RetrievalResult::kNoAnswer,
       false},
      {"empty delivery", {{0, {0x1D, 0}}, {0, {0x18, 0}}}, Delivering("", 0), RetrievalResult::kEmpty, false},
      {"prepare refused", {{0, {0x1D, 3}}}, Delivering("PK", 0), RetrievalResult::kPrepareRefused, false},
      {"preparation failed",
       {{0, {0x1D, 0}}, {0, {0x18, 2}}},
       Delivering("PK", 0),
       RetrievalResult::kPreparationFailed,
       false},
      {"no reply while preparing",
       {{0, {0x1D, 0}}, {ilink::kCannotReadResponse, {}}},
       Delivering("PK", 0),
       RetrievalResult::kNoAnswer,
       false},
  };
  const std::string cli =
      " The instrument may already count these logs as uploaded: get them again with "
      "--include-previous.";
  const std::string dialog =
      " The instrument may already count these logs as uploaded: get them again with "
      "\"Include Previously Uploaded Logs\" ticked.";
  for (const Case& c : cases) {
    testnet::TempDir dir;
    testlink::ScriptedLink link;
    for (const auto& r : c.replies) {
      if (r.result == 0) link.AddReply(r.bytes);
      else link.AddFailure(r.result);
    }
    tool::RetrievalOptions options = Options();
    options.target = dir.path() / "logs.zip";
    const auto outcome = tool::RetrieveLogArchive(link, c.download, options);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.mayCountAsUploaded, c.mayCount) << c.what;
    const std::string line = tool::DescribeOutcome(outcome);
    const std::string status = tool::StatusLineFor(outcome);
    const auto endsWith = [](const std::string& text, const std::string& end) {
      return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_EQ(endsWith(line, cli), c.mayCount) << c.what << ": " << line;
    EXPECT_EQ(endsWith(status, dialog), c.mayCount) << c.what << ": " << status;
    EXPECT_EQ(line.find("Include Previously"), std::string::npos) << c.what;
    EXPECT_EQ(status.find("--include-previous"), std::string::npos) << c.what;
    EXPECT_TRUE(testfiles::FolderNames(dir.path()).empty()) << c.what;
  }
}

}  // namespace
