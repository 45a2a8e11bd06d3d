/*
 * Checks the wording helpers: DescribeOutcome gives one sentence for a retrieval outcome;
 * OutcomeWord and ExitCodeFor give a word and an exit code for each result; StatusLineFor gives
 * the dialog's status line; and DescribeStart, StartWord and ExitCodeFor do the same for a session
 * start.
 */
#include "tool/outcome_words.h"

#include <gtest/gtest.h>

namespace {

using tool::RetrievalResult;

// One outcome is reused with a new result each time; each sentence uses only the fields of its
// result: status, bytes, reason or path and entries.
TEST(DescribeOutcome, OneSentencePerResult) {
  tool::RetrievalOutcome o;
  o.result = RetrievalResult::kPrepareRefused;
  o.instrumentStatus = 3;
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
  // With one entry the sentence says "1 log file" and gives the byte count.
  EXPECT_EQ(tool::DescribeOutcome(o), "Saved 1 log file (1234 bytes) to /data/logs.zip.");
  // The damaged sentence drops the entry count and appends the problem text.
  o.check.intact = false;
  o.check.problem = "entry a.log is damaged (CRC error)";
  EXPECT_EQ(tool::DescribeOutcome(o),
            "Saved 1234 bytes to /data/logs.zip, but the archive is damaged: entry a.log is damaged (CRC error).");
}

// An intact saved archive exits 0, a damaged one 5, and every other result 4.
TEST(OutcomeWords, WordAndExitCodeOfEveryResult) {
  struct Case {
    RetrievalResult result;
    bool intact;
    const char* word;
    int exitCode;
  } cases[] = {
      {RetrievalResult::kSaved, true, "saved", 0},
      {RetrievalResult::kSaved, false, "damaged", 5},
      {RetrievalResult::kPrepareRefused, false, "prepare-refused", 4},
      {RetrievalResult::kPreparationFailed, false, "preparation-failed", 4},
      {RetrievalResult::kPreparationTimedOut, false, "preparation-timed-out", 4},
      {RetrievalResult::kNoAnswer, false, "no-answer", 4},
      {RetrievalResult::kCutOff, false, "cut-off", 4},
      {RetrievalResult::kWriteFailed, false, "write-failed", 4},
      {RetrievalResult::kCancelled, false, "cancelled", 4},
  };
  for (const Case& c : cases) {
    tool::RetrievalOutcome o;
    o.result = c.result;
    o.check.intact = c.intact;
    EXPECT_STREQ(tool::OutcomeWord(o), c.word);
    EXPECT_EQ(tool::ExitCodeFor(o), c.exitCode) << c.word;
  }
}

// "Done" is given only for a saved, intact archive; a damaged one names its problem.
TEST(OutcomeWords, TheStatusLineSaysDoneOnlyForAnIntactArchive) {
  tool::RetrievalOutcome o;
  o.result = RetrievalResult::kSaved;
  o.check.intact = true;
  EXPECT_EQ(tool::StatusLineFor(o), "Done");
  o.check.intact = false;
  o.check.problem = "not a readable zip archive";
  EXPECT_EQ(tool::StatusLineFor(o), "Saved, but the archive is damaged: not a readable zip archive");
  o.result = RetrievalResult::kCancelled;
  EXPECT_EQ(tool::StatusLineFor(o), "The retrieval was cancelled; nothing was saved.");
}

// Cannot-connect exits 1 and too-old 3; a ready start exits 0 with no description text.
TEST(OutcomeWords, StartUp) {
  tool::SessionStart start;
  start.fatal = tool::SessionStart::kCannotConnect;
  EXPECT_EQ(tool::DescribeStart(start), "Can't connect to instrument.");
  EXPECT_STREQ(tool::StartWord(start), "cannot-connect");
  EXPECT_EQ(tool::ExitCodeFor(start), 1);
  start.fatal = tool::SessionStart::kTooOld;
  EXPECT_EQ(tool::DescribeStart(start), "Instrument Software is too old to support Log File Upload.");
  EXPECT_STREQ(tool::StartWord(start), "too-old");
  EXPECT_EQ(tool::ExitCodeFor(start), 3);
  start.fatal = tool::SessionStart::kReady;
  EXPECT_EQ(tool::DescribeStart(start), "");
  EXPECT_EQ(tool::ExitCodeFor(start), 0);
}

}  // namespace
