#pragma once
// Every front end's words and exit codes for what happened, in one place: the sentence for
// people, the dialog's status line, a stable word for scripts, and the exit code. The
// dialog ends with 1 or 3 when its start-up fails; tressel-fetch uses the whole table (its
// --help and README document it).
#include <cstdint>
#include <string>

#include "tool/instrument_session.h"
#include "tool/log_retrieval.h"

namespace tool {

enum ExitCode : int {
  kExitSaved = 0,          // the whole archive was saved and checks out (or nothing to do)
  kExitCannotConnect = 1,  // Can't connect to instrument.
  kExitUsage = 2,          // bad options, or the final name exists without --force
  kExitTooOld = 3,         // Instrument Software is too old to support Log File Upload.
  kExitFailed = 4,         // the retrieval failed; nothing was left at the final name
  kExitDamaged = 5,        // the archive was saved as delivered, but it is damaged
  // The archive arrived whole and was saved as delivered, but its check stopped at a
  // limit (time, or the expanded size of a crafted archive): it is not known to be
  // damaged, nor known to be good.
  kExitNotFullyChecked = 6,
  // --list reached its bound (1024 instruments): further senders answered but were not
  // listed, so the list is not complete.
  kExitListIncomplete = 7,
  // tressel-fetch --all: at least one instrument's retrieval did not succeed (each one's
  // line and JSON object say how it ended); the others' archives are saved.
  kExitSomeFailed = 8,
};

// The front end that speaks: a sentence names that front end's own way of doing something
// (an option of the command line, a control of the dialog).
enum class FrontEnd { kCommandLine, kDialog };

// One sentence for people, e.g. "The instrument refused to prepare the log archive
// (status 3)." or "Saved 3 log files (1.2 kB) to logs.zip." (sizes as tool::HumanBytes
// gives them). A saved archive that had to take a free name beside the final one says
// where it is and that the file of the final name was left as it was. A failure that may
// have left the logs counted as uploaded (mayCountAsUploaded) ends with
// MayCountAsUploadedNote.
std::string DescribeOutcome(const RetrievalOutcome& outcome, FrontEnd frontEnd = FrontEnd::kCommandLine);
// "The instrument may already count these logs as uploaded: get them again with ...",
// naming --include-previous or the dialog's "Include Previously Uploaded Logs".
std::string MayCountAsUploadedNote(FrontEnd frontEnd);
// The dialog's status line after a retrieval. It begins with "Done" only for a saved,
// intact archive, and then says what was saved: "Done - 5 log files (6.2 kB) saved as
// QX1-20261217-150212.zip", "Done - no new log files (the archive is empty)", or, kept
// beside a file of the chosen name, the name it took and that the other was left as it
// was. A damaged or not fully checked archive says so ("Saved, but ..."); a failure is
// the sentence of DescribeOutcome, with the reason the link or the system gave, and the
// dialog's MayCountAsUploadedNote where it applies.
inline constexpr const char* kStatusLineDone = "Done";
std::string StatusLineFor(const RetrievalOutcome& outcome);
// A word that stays the same from release to release, for scripts: "saved",
// "saved-beside", "damaged", "not-fully-checked", "empty", "prepare-refused",
// "preparation-failed", "preparation-timed-out", "no-answer", "cut-off", "write-failed",
// "cancelled", and "nothing-new" (an archive without log files not kept, exit 0).
const char* OutcomeWord(const RetrievalOutcome& outcome);
// 0 saved and intact; 5 damaged; 6 not fully checked; 2 intact but saved beside the final
// name because that name was taken without --force (as when it exists at the start); 4
// for every failure.
int ExitCodeFor(const RetrievalOutcome& outcome);
// The same when `signal` (SIGINT, SIGTERM; 0 for none) came during the retrieval: a
// retrieval it ended (cancelled, or the stream interrupted) ends with the shell's code
// for it, 128 + signal (130, 143).
int ExitCodeFor(const RetrievalOutcome& outcome, int signal);

// Before another attempt (tressel-fetch --retry): "Trying again in 30 s (attempt 3 of
// 4)." and, when the attempt asks for the previously uploaded logs too because the last
// one failed after the download had begun, a sentence that says so and why.
std::string RetrySentence(std::uint32_t waitMs, int nextAttempt, int attempts, bool withPrevious);
// A wait before another attempt that a signal ended.
inline constexpr const char* kRetryCancelledSentence = "Cancelled while waiting to try again.";

// The same for a start-up: kCannotConnectMessage or kTooOldMessage (empty when ready);
// "ready", "cannot-connect" or "too-old"; 0, 1 or 3.
std::string DescribeStart(const SessionStart& start);
// Why the software is too old, as a clause (the command line prints it after its name, the
// dialog as a sentence): both versions the instrument gave, and what log upload needs.
std::string TooOldDetail(const SoftwareVersion& software, const ConsoleVersion& console);
const char* StartWord(const SessionStart& start);
int ExitCodeFor(const SessionStart& start);

}  // namespace tool
