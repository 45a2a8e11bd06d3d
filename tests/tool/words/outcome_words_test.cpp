/*
 * Checks how a finished retrieval or a failed start is put into words: the sentence from
 * DescribeOutcome, the shorter status line, the one-word result and the exit code. Each test fills
 * in a RetrievalOutcome or SessionStart field by field and reads the text back, so a field left
 * from an earlier step stays set for the next. Sizes go through HumanBytes, so 1234 bytes reads as
 * 1.2 kB. The exit codes are 0 for an intact archive at the final name, 2 when it was saved beside
 * an existing file, 5 damaged, 6 not fully checked, 4 for other failures, 1 and 3 for start
 * failures, and 128 plus the signal number when a signal ended the retrieval.
 */
#include "tool/words/outcome_words.h"

#include <gtest/gtest.h>

namespace {

using tool::RetrievalResult;

TEST(DescribeOutcome, OneSentencePerResult) {
  tool::RetrievalOutcome o;
  o.result = RetrievalResult::kPrepareRefused;
  o.instrumentStatus = 3;
  EXPECT_EQ(tool::DescribeOutcome(o), "The instrument refused to prepare the log archive (status 3).");
  o.result = RetrievalResult::kCutOff;
  o.bytes = 8192;
  // 8192 bytes read as 8.2 kB, since the units are decimal.
  EXPECT_EQ(tool::DescribeOutcome(o), "The download was cut off after 8.2 kB; nothing was saved.");
  o.result = RetrievalResult::kWriteFailed;
  o.reason = "write: No space left on device";
  EXPECT_EQ(tool::DescribeOutcome(o),
            "The archive could not be written (write: No space left on device); nothing was saved.");
  o.result = RetrievalResult::kSaved;
  o.path = "/data/logs.zip";
  o.bytes = 1234;
  o.check.intact = true;
  o.check.entries = 1;
  // One entry gives the singular "log file".
  EXPECT_EQ(tool::DescribeOutcome(o), "Saved 1 log file (1.2 kB) to /data/logs.zip.");
  o.check.intact = false;
  o.check.problem = "entry a.log is damaged (CRC error)";
  EXPECT_EQ(tool::DescribeOutcome(o),
            "Saved 1.2 kB to /data/logs.zip, but the archive is damaged: entry a.log is damaged (CRC error).");
}

TEST(OutcomeWords, WordAndExitCodeOfEveryResult) {
  struct Case {
    RetrievalResult result;
    bool intact;
    const char* word;
    int exitCode;
  } cases[] = {
      {RetrievalResult::kSaved, true, "saved", 0},
      {RetrievalResult::kSaved, false, "damaged", 5},
      {RetrievalResult::kEmpty, false, "empty", 4},
      {RetrievalResult::kPrepareRefused, false, "prepare-refused", 4},
      {RetrievalResult::kPreparationFailed, false, "preparation-failed", 4},
      {RetrievalResult::kPreparationTimedOut, false, "preparation-timed-out", 4},
      {RetrievalResult::kNoAnswer, false, "no-answer", 4},
      {RetrievalResult::kCutOff, false, "cut-off", 4},
      {RetrievalResult::kWriteFailed, false, "write-failed", 4},
      {RetrievalResult::kCancelled, false, "cancelled", 4},
  };
  // Only result and intact are set, so the word and code depend on nothing else; a saved archive
  // that is not intact counts as damaged.
  for (const Case& c : cases) {
    tool::RetrievalOutcome o;
    o.result = c.result;
    o.check.intact = c.intact;
    EXPECT_STREQ(tool::OutcomeWord(o), c.word);
    EXPECT_EQ(tool::ExitCodeFor(o), c.exitCode) << c.word;
  }
}

TEST(OutcomeWords, TheStatusLineSaysDoneOnlyForAnIntactArchive) {
  tool::RetrievalOutcome o;
  o.result = RetrievalResult::kSaved;
  o.check.intact = true;
  o.path = "/data/QX1-20261217-150212.zip";
  o.bytes = 6200;
  o.check.entries = 5;
  // The status line names only the file, not its folder; 6200 bytes read as 6.2 kB.
  EXPECT_EQ(tool::StatusLineFor(o), "Done - 5 log files (6.2 kB) saved as QX1-20261217-150212.zip");
  o.check.entries = 0;
  // Zero entries in an intact archive read as no new logs, not as a failure.
  EXPECT_EQ(tool::StatusLineFor(o), "Done - no new log files (the archive is empty)");
  o.check.intact = false;
  o.check.problem = "not a readable zip archive";
  EXPECT_EQ(tool::StatusLineFor(o), "Saved, but the archive is damaged: not a readable zip archive");
  o.result = RetrievalResult::kCancelled;
  EXPECT_EQ(tool::StatusLineFor(o), "The retrieval was cancelled; nothing was saved.");
}

// An archive that did not take the final name says where it is and what became of the
// file of that name; every sentence names whole paths, however long.
TEST(DescribeOutcome, WhereTheArchiveIsWhenItIsNotAtTheFinalName) {
  tool::RetrievalOutcome o;
  o.result = RetrievalResult::kSaved;
  o.target = "/data/logs.zip";
  o.path = "/data/logs-1.zip";
  o.keptBeside = true;
  o.bytes = 1234;
  o.check.intact = true;
  o.check.state = tool::ArchiveState::kIntact;
  o.check.entries = 3;
  // With keptBeside the sentence names both the saved path and the untouched target, each in full.
  EXPECT_EQ(tool::DescribeOutcome(o),
            "Saved 3 log files (1.2 kB) to /data/logs-1.zip: /data/logs.zip appeared "
            "during the retrieval and was left as it was.");
  EXPECT_EQ(
      tool::StatusLineFor(o),
      "Done - 3 log files (1.2 kB) saved as logs-1.zip; logs.zip appeared during the retrieval and was left as it "
      "was");
  EXPECT_STREQ(tool::OutcomeWord(o), "saved-beside");
  // Exit code 2 groups this with a final name taken before the retrieval began.
  EXPECT_EQ(tool::ExitCodeFor(o), 2) << "the final name was taken, as when it exists at the start";

  o.check.intact = false;
  o.check.state = tool::ArchiveState::kDamaged;
  o.check.problem = "entry a.log is damaged (CRC error)";
  EXPECT_EQ(tool::DescribeOutcome(o),
            "Saved 1.2 kB to /data/logs-1.zip, but the archive is damaged: entry a.log "
            "is damaged (CRC error); /data/logs.zip was left as it was.");
  EXPECT_EQ(
      tool::StatusLineFor(o),
      "Saved as logs-1.zip, but the archive is damaged: entry a.log is damaged (CRC error); logs.zip was left as it was");
  EXPECT_EQ(tool::ExitCodeFor(o), 5);

  // intact is still false from the step above; the kNotFullyChecked state, not intact, picks the
  // wording, the word and exit code 6.
  o.check.state = tool::ArchiveState::kNotFullyChecked;
  o.check.problem = "not fully checked: stopped after 60 s; 2 of 9 entries checked";
  o.keptBeside = false;
  o.path = o.target;
  // A warning adds its own sentence after the check result, in the description only: the status
  // line below leaves it out.
  o.warning = "fsync (the folder): Input/output error";
  EXPECT_EQ(tool::DescribeOutcome(o),
            "Saved 1.2 kB to /data/logs.zip, but the archive was not fully checked: "
            "stopped after 60 s; 2 of 9 entries checked. The name may not survive a power "
            "cut (fsync (the folder): Input/output error).");
  EXPECT_EQ(tool::StatusLineFor(o),
            "Saved, but the archive was not fully checked: stopped after 60 s; 2 of 9 entries checked");
  EXPECT_STREQ(tool::OutcomeWord(o), "not-fully-checked");
  EXPECT_EQ(tool::ExitCodeFor(o), 6);

  const std::string longName = "/data/" + std::string(250, 'n') + ".zip";
  o.path = longName;
  // The description keeps every character of a 260-character path.
  EXPECT_NE(tool::DescribeOutcome(o).find(longName), std::string::npos) << "never cut short";
}

TEST(DescribeOutcome, FailuresNameTheFileAndWhetherTheArchiveHadArrived) {
  tool::RetrievalOutcome o;
  o.result = RetrievalResult::kEmpty;
  // An empty download names its size, 0 bytes, even though bytes was never set.
  EXPECT_EQ(tool::DescribeOutcome(o),
            "The instrument delivered an empty archive (0 bytes); nothing was saved.");
  o.result = RetrievalResult::kWriteFailed;
  o.target = "/data/logs.zip";
  o.reason = "cannot create a file in /data (open: Permission denied)";
  // Once target is set, the write failure names the file it was meant to become.
  EXPECT_EQ(tool::DescribeOutcome(o),
            "The archive could not be saved as /data/logs.zip: cannot create a file in /data "
            "(open: Permission denied); nothing was saved.");
  o.result = RetrievalResult::kCancelled;
  o.mayCountAsUploaded = true;
  // mayCountAsUploaded appends advice; the description names the command-line option and the
  // status line names the ticked box.
  EXPECT_EQ(tool::DescribeOutcome(o),
            "The retrieval was cancelled; nothing was saved. The instrument may already "
            "count these logs as uploaded: get them again with --include-previous.");
  EXPECT_EQ(tool::StatusLineFor(o),
            "The retrieval was cancelled; nothing was saved. The instrument may already "
            "count these logs as uploaded: get them again with \"Include Previously "
            "Uploaded Logs\" ticked.");
}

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
  // A ready start has no message and exit code 0.
  EXPECT_EQ(tool::DescribeStart(start), "");
  EXPECT_EQ(tool::ExitCodeFor(start), 0);
}

TEST(OutcomeWords, TheWaitBeforeAnotherAttemptInSecondsOrWholeMinutes) {
  const struct {
    std::uint32_t waitMs;
    const char* text;
  } cases[] = {{5'000, "Trying again in 5 s (attempt 2 of 4)."},
               {30'000, "Trying again in 30 s (attempt 2 of 4)."},
               {120'000, "Trying again in 2 min (attempt 2 of 4)."},
               {300'000, "Trying again in 5 min (attempt 2 of 4)."},
               {90'000, "Trying again in 90 s (attempt 2 of 4)."}};
  // A wait that is a whole number of minutes is given in minutes; 90000 ms is not, so it stays 90
  // s.
  for (const auto& c : cases) EXPECT_EQ(tool::RetrySentence(c.waitMs, 2, 4, false), c.text);
  // The last argument adds that the next attempt also asks for previously uploaded logs.
  EXPECT_NE(tool::RetrySentence(5'000, 2, 4, true).find("asks for the previously uploaded logs too"),
            std::string::npos);
}

TEST(OutcomeWords, ASignalDuringTheRetrievalGivesTheShellsCodeOnlyForWhatItEnded) {
  tool::RetrievalOutcome o;
  o.result = tool::RetrievalResult::kCancelled;
  // A cancel caused by signal 2 or 15 gives 128 plus the signal, 130 or 143; signal 0 means none,
  // so the usual code 4 stands.
  EXPECT_EQ(tool::ExitCodeFor(o, 2), 130);
  EXPECT_EQ(tool::ExitCodeFor(o, 15), 143);
  EXPECT_EQ(tool::ExitCodeFor(o, 0), 4);
  o.result = tool::RetrievalResult::kWriteFailed;
  EXPECT_EQ(tool::ExitCodeFor(o, 15), 4) << "a file that could not be written is not the signal's doing";
  o.toStream = true;
  // When the archive went to a stream, a signal cuts it short, so even a write failure counts as
  // the signal's doing.
  EXPECT_EQ(tool::ExitCodeFor(o, 15), 143) << "the stream was interrupted";
  o.result = tool::RetrievalResult::kSaved;
  o.check.intact = true;
  EXPECT_EQ(tool::ExitCodeFor(o, 15), 0) << "it had all been written";
}

}  // namespace
