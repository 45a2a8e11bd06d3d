/*
 * Turns the outcome of a retrieval or of a session start into the forms each front end needs: a
 * full sentence, a short status line, one machine word and an exit code. DescribeOutcome writes
 * the long texts. StatusLineFor shortens only a saved archive and otherwise reuses that sentence.
 * OutcomeWord and ExitCodeFor split a saved archive by whether its check found it intact.
 */
#include "tool/outcome_words.h"

#include <cstdio>

#include "tool/display_text.h"

namespace tool {

// Each case writes one sentence into the buffer, and the whole sentence, not only the parts put
// into it, then passes through ForDisplay.
std::string DescribeOutcome(const RetrievalOutcome& o) {
  char text[512];
  switch (o.result) {
    case RetrievalResult::kSaved:
      if (o.check.intact) {
        // The plural follows the entry count: 1 entry gives "Saved 1 log file", 3 give "Saved 3
        // log files". Counts are cast to unsigned long long to match %llu whatever their own
        // width.
        std::snprintf(text, sizeof text, "Saved %llu log file%s (%llu bytes) to %s.",
                      static_cast<unsigned long long>(o.check.entries), o.check.entries == 1 ? "" : "s",
                      static_cast<unsigned long long>(o.bytes), o.path.string().c_str());
      } else {
        // A damaged archive is still reported with the bytes received and where it was kept,
        // followed by the check's problem.
        std::snprintf(text, sizeof text, "Saved %llu bytes to %s, but the archive is damaged: %s.",
                      static_cast<unsigned long long>(o.bytes), o.path.string().c_str(),
                      o.check.problem.c_str());
      }
      break;
    case RetrievalResult::kPrepareRefused:
      std::snprintf(text, sizeof text, "The instrument refused to prepare the log archive (status %u).",
                    o.instrumentStatus);
      break;
    case RetrievalResult::kPreparationFailed:
      std::snprintf(text, sizeof text, "The instrument could not prepare the log archive (status %u).",
                    o.instrumentStatus);
      break;
    case RetrievalResult::kPreparationTimedOut:
      std::snprintf(text, sizeof text,
                    "The instrument was still preparing the log archive when the time limit passed.");
      break;
    case RetrievalResult::kNoAnswer:
      std::snprintf(text, sizeof text, "The instrument stopped answering.");
      break;
    case RetrievalResult::kCutOff:
      std::snprintf(text, sizeof text, "The download was cut off after %llu bytes; nothing was saved.",
                    static_cast<unsigned long long>(o.bytes));
      break;
    case RetrievalResult::kWriteFailed:
      std::snprintf(text, sizeof text, "The archive could not be written (%s); nothing was saved.",
                    o.reason.c_str());
      break;
    case RetrievalResult::kCancelled:
      std::snprintf(text, sizeof text, "The retrieval was cancelled; nothing was saved.");
      break;
  }
  // Paths, the archive check's findings (entry names come from the instrument) and
  // reasons are shown to people.
  return ForDisplay(text);
}

// An intact saved archive shows only "Done". A damaged one names just the problem, which passes
// through ForDisplay on its own because it is not part of a DescribeOutcome sentence. Every other
// result shows the full sentence.
std::string StatusLineFor(const RetrievalOutcome& outcome) {
  if (outcome.result == RetrievalResult::kSaved) {
    if (outcome.check.intact) return "Done";
    return "Saved, but the archive is damaged: " + ForDisplay(outcome.check.problem);
  }
  return DescribeOutcome(outcome);
}

// Gives one fixed word per result. A saved archive reads "saved" or "damaged" by its check, so a
// script can tell the two apart without parsing the sentence.
const char* OutcomeWord(const RetrievalOutcome& outcome) {
  switch (outcome.result) {
    case RetrievalResult::kSaved:
      return outcome.check.intact ? "saved" : "damaged";
    case RetrievalResult::kPrepareRefused:
      return "prepare-refused";
    case RetrievalResult::kPreparationFailed:
      return "preparation-failed";
    case RetrievalResult::kPreparationTimedOut:
      return "preparation-timed-out";
    case RetrievalResult::kNoAnswer:
      return "no-answer";
    case RetrievalResult::kCutOff:
      return "cut-off";
    case RetrievalResult::kWriteFailed:
      return "write-failed";
    case RetrievalResult::kCancelled:
      return "cancelled";
  }
  // A result not named in the switch falls to this word.
  return "no-answer";
}

// Every result but kSaved gives kExitFailed. A saved archive exits with kExitSaved when intact and
// kExitDamaged otherwise.
int ExitCodeFor(const RetrievalOutcome& outcome) {
  if (outcome.result != RetrievalResult::kSaved) return kExitFailed;
  return outcome.check.intact ? kExitSaved : kExitDamaged;
}

std::string DescribeStart(const SessionStart& start) {
  switch (start.fatal) {
    case SessionStart::kReady:
      return "";
    case SessionStart::kCannotConnect:
      return kCannotConnectMessage;
    case SessionStart::kTooOld:
      return kTooOldMessage;
  }
  return kCannotConnectMessage;
}

const char* StartWord(const SessionStart& start) {
  switch (start.fatal) {
    case SessionStart::kReady:
      return "ready";
    case SessionStart::kCannotConnect:
      return "cannot-connect";
    case SessionStart::kTooOld:
      return "too-old";
  }
  return "cannot-connect";
}

// A ready start shares kExitSaved as its success code. As with DescribeStart and StartWord, a
// value the switch does not name is treated as cannot-connect.
int ExitCodeFor(const SessionStart& start) {
  switch (start.fatal) {
    case SessionStart::kReady:
      return kExitSaved;
    case SessionStart::kCannotConnect:
      return kExitCannotConnect;
    case SessionStart::kTooOld:
      return kExitTooOld;
  }
  return kExitCannotConnect;
}

}  // namespace tool
