/*
 * Turns a retrieval outcome or a start-up result into the words the front ends use. Sentence
 * builds the shared sentence for people; DescribeOutcome and StatusLineFor add notes to it and
 * pass the whole text through ForDisplay. OutcomeWord and the ExitCodeFor overloads map the same
 * cases onto fixed words and exit codes. A saved result splits further on nothingNew, toStream,
 * whether the check found the archive intact, and keptBeside. Each switch ends with a fallback
 * return for a value outside its listed cases.
 */
#include "tool/words/outcome_words.h"

#include "tool/words/byte_size.h"
#include "tool/display_text.h"
#include "tool/path_text.h"

namespace tool {

namespace {

std::string Count(std::uint64_t n) { return std::to_string(n); }

// What became of the file of the final name when the archive had to go beside it.
std::string LeftAsItWas(const RetrievalOutcome& o, bool fullPath) {
  // The command line's sentence gives the full path, the dialog's line the bare file name. With an
  // intact check the file of the final name is said to have appeared during the retrieval;
  // otherwise only that it was left as it was.
  const std::string name = fullPath ? PathText(o.target) : PathText(o.target.filename());
  if (o.check.intact) return name + " appeared during the retrieval and was left as it was";
  return name + " was left as it was";
}

// Why the saved archive is not known good: "the archive is damaged: ..." or "the archive
// was not fully checked: ...".
std::string Doubt(const RetrievalOutcome& o) {
  // The not-fully-checked problem text follows "was", so it must read as a continuation; every
  // other state is worded as damage.
  if (o.check.state == ArchiveState::kNotFullyChecked) return "the archive was " + o.check.problem;
  return "the archive is damaged: " + o.check.problem;
}

std::string Sentence(const RetrievalOutcome& o) {
  switch (o.result) {
    case RetrievalResult::kSaved: {
      // Tested before toStream and the check, so it wins over every other saved case.
      if (o.nothingNew) return "Nothing new: the archive holds no log file, so it was not kept.";
      if (o.toStream) {
        // A stream has no path to name; the check's problem is appended as it stands.
        return "Wrote " + HumanBytes(o.bytes) + " to stdout" +
               (o.check.intact ? "" : ", but " + o.check.problem) + ".";
      }
      std::string text;
      if (o.check.intact) {
        // Plural unless the count is exactly 1, so 0 gives "0 log files".
        text = "Saved " + Count(o.check.entries) + " log file" + (o.check.entries == 1 ? "" : "s") + " (" +
               HumanBytes(o.bytes) + ") to " + PathText(o.path);
        if (o.keptBeside) text += ": " + LeftAsItWas(o, true);
      } else {
        text = "Saved " + HumanBytes(o.bytes) + " to " + PathText(o.path) + ", but " + Doubt(o);
        if (o.keptBeside) text += "; " + LeftAsItWas(o, true);
      }
      text += ".";
      if (!o.warning.empty()) text += " The name may not survive a power cut (" + o.warning + ").";
      return text;
    }
    case RetrievalResult::kEmpty:
      return "The instrument delivered an empty archive (0 bytes); nothing was saved.";
    case RetrievalResult::kPrepareRefused:
      return "The instrument refused to prepare the log archive (status " + Count(o.instrumentStatus) + ").";
    case RetrievalResult::kPreparationFailed:
      return "The instrument could not prepare the log archive (status " + Count(o.instrumentStatus) + ").";
    case RetrievalResult::kPreparationTimedOut:
      return "The instrument was still preparing the log archive when the time limit passed.";
    case RetrievalResult::kNoAnswer:
      return "The instrument stopped answering.";
    case RetrievalResult::kCutOff:
      return "The download was cut off after " + HumanBytes(o.bytes) + "; nothing was saved.";
    case RetrievalResult::kWriteFailed:
      if (o.toStream) {
        return "The archive could not be written to stdout (" + o.reason +
               "); what the reader got is incomplete.";
      }
      if (o.target.empty()) return "The archive could not be written (" + o.reason + "); nothing was saved.";
      return "The archive could not be saved as " + PathText(o.target) + ": " + o.reason +
             "; nothing was saved.";
    case RetrievalResult::kCancelled:
      return "The retrieval was cancelled; nothing was saved.";
  }
  // Reached only for a result outside the listed cases.
  return "The instrument stopped answering.";
}

}  // namespace

// Paths, the archive check's findings (entry names come from the instrument) and reasons are
// shown to people.
std::string DescribeOutcome(const RetrievalOutcome& o, FrontEnd frontEnd) {
  // The note is added only to failures. ForDisplay is applied last, to the whole text, because
  // paths, entry names and reasons inside it come from outside.
  std::string text = Sentence(o);
  if (o.mayCountAsUploaded && o.result != RetrievalResult::kSaved)
    text += " " + MayCountAsUploadedNote(frontEnd);
  return ForDisplay(text);
}

std::string MayCountAsUploadedNote(FrontEnd frontEnd) {
  const char* again = frontEnd == FrontEnd::kDialog ? "\"Include Previously Uploaded Logs\" ticked"
                                                    : "--include-previous";
  return std::string("The instrument may already count these logs as uploaded: get them again with ") + again +
         ".";
}

std::string StatusLineFor(const RetrievalOutcome& outcome) {
  if (outcome.result == RetrievalResult::kSaved) {
    const std::string name = PathText(outcome.path.filename());
    if (outcome.check.intact) {
      // "Done" first, as it always was; then what was saved.
      std::string line = kStatusLineDone;
      // Zero entries with an intact check is the empty-archive case; the name is mentioned only
      // when the archive was kept beside another file.
      if (outcome.check.entries == 0) {
        line += " - no new log files (the archive is empty)";
        if (outcome.keptBeside) line += ", saved as " + name;
      } else {
        line += " - " + Count(outcome.check.entries) + " log file" + (outcome.check.entries == 1 ? "" : "s") +
                " (" + HumanBytes(outcome.bytes) + ") saved as " + name;
      }
      if (outcome.keptBeside) line += "; " + LeftAsItWas(outcome, false);
      if (!outcome.warning.empty()) line += "; the name may not survive a power cut (" + outcome.warning + ")";
      return ForDisplay(line);
    }
    // Without a keptBeside name the line just says "Saved", since the name is the one chosen.
    std::string line = (outcome.keptBeside ? "Saved as " + name : std::string("Saved")) + ", but " +
                       Doubt(outcome);
    if (outcome.keptBeside) line += "; " + LeftAsItWas(outcome, false);
    return ForDisplay(line);
  }
  // A failure: the command line's sentence, and the system's or the link's reason where
  // the sentence does not carry it already.
  std::string line = Sentence(outcome);
  // A cancel is the user's own doing: a reason left from an earlier step says nothing.
  if (outcome.result != RetrievalResult::kCancelled && !outcome.reason.empty() &&
      line.find(outcome.reason) == std::string::npos) {
    if (!line.empty() && line.back() == '.') line.pop_back();
    line += ": " + outcome.reason + ".";
  }
  // Unlike DescribeOutcome, the note is always worded for the dialog.
  if (outcome.mayCountAsUploaded) line += " " + MayCountAsUploadedNote(FrontEnd::kDialog);
  return ForDisplay(line);
}

const char* OutcomeWord(const RetrievalOutcome& outcome) {
  switch (outcome.result) {
    case RetrievalResult::kSaved:
      if (outcome.nothingNew) return "nothing-new";
      if (outcome.check.intact) return outcome.keptBeside ? "saved-beside" : "saved";
      return outcome.check.state == ArchiveState::kNotFullyChecked ? "not-fully-checked" : "damaged";
    case RetrievalResult::kEmpty:
      return "empty";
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
  return "no-answer";
}

int ExitCodeFor(const RetrievalOutcome& outcome) {
  if (outcome.result != RetrievalResult::kSaved) return kExitFailed;
  // An intact archive kept beside a taken name ends with the usage code 2, as when the name exists
  // at the start.
  if (outcome.check.intact) return outcome.keptBeside ? kExitUsage : kExitSaved;
  return outcome.check.state == ArchiveState::kNotFullyChecked ? kExitNotFullyChecked : kExitDamaged;
}

int ExitCodeFor(const RetrievalOutcome& outcome, int signal) {
  // A signal changes the code only for a retrieval it ended: a cancel, or a stream that did not
  // save; a saved result keeps its own code even when a signal came. SIGINT (2) during a cancel
  // gives 130.
  const bool endedBySignal = outcome.result == RetrievalResult::kCancelled ||
                             (outcome.toStream && outcome.result != RetrievalResult::kSaved);
  return signal != 0 && endedBySignal ? 128 + signal : ExitCodeFor(outcome);
}

std::string RetrySentence(std::uint32_t waitMs, int nextAttempt, int attempts, bool withPrevious) {
  // Rounds up to whole seconds and shows minutes only for exact multiples: 1 ms gives "1 s", 90000
  // ms "90 s", 120000 ms "2 min".
  const std::uint32_t seconds = (waitMs + 999) / 1000;
  const std::string wait = seconds >= 60 && seconds % 60 == 0 ? Count(seconds / 60) + " min"
                                                              : Count(seconds) + " s";
  std::string text = "Trying again in " + wait + " (attempt " + Count(static_cast<std::uint64_t>(nextAttempt)) +
                     " of " + Count(static_cast<std::uint64_t>(attempts)) + ").";
  if (withPrevious) {
    text +=
        " The instrument may already count these logs as uploaded, so the next attempt asks for the "
        "previously uploaded logs too.";
  }
  return text;
}

std::string TooOldDetail(const SoftwareVersion& software, const ConsoleVersion& console) {
  // Without a told software version, only the console version is named.
  const std::string has = VersionTold(software)
                              ? "the instrument runs software v" + SoftwareVersionText(software)
                              : "the instrument did not tell its software version";
  return has + " (console v" + ConsoleVersionText(console) +
         "); log file upload needs v4.107.8 or a later 4.107, v4.109.3 or a later 4.109, or v4.110.0 and later";
}

std::string DescribeStart(const SessionStart& start) {
  // These three switches keep message, word and exit code in step; a value outside the listed
  // cases falls back to cannot-connect in each.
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
