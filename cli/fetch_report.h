#pragma once
// What tressel-fetch tells about a run: the outcome as a word, a sentence and an exit code,
// one JSON object for scripts (--json), the listing's lines, the detail line of an
// instrument whose software is too old, the hints after a failure and the one line a run
// leaves in a journal. Pure functions of what the run learned, so that every field is
// tested without an instrument.
//
// JSON: every object carries
//   "tool": {"name": "tressel-fetch", "version": "1.2.0"}, "started": "2026-12-17T02:30:12Z"
//   (when the run began, UTC), and "outcome": {"word": ..., "sentence": ..., "exit_code": N}.
// What is not known is null, never a stand-in value. --info and a retrieval add
//   instrument: {"name" (null when the link holds none), "host_name", "paired_host" (null
//                when none: not held, or empty), "address": "A.B.C.D" (null when none)}
//   versions:   {"software": "4.110.2", "console": "1.05"} (as the connection line shows
//                them; null when the instrument never told: not connected, or no usable reply)
//   warnings:   [...], and "detail" when the start-up failed;
//   a retrieval adds: "path" (absolute; null when nothing was kept), "bytes", "log_files"
//   (null when the archive is not known intact), "prepare_ms", "download_ms", "sha256"
//   (null when nothing was kept), "nothing_new", "may_count_as_uploaded" (a failure after
//   the download request: the instrument may count the logs as uploaded).
// A usage error carries only the three common members (outcome word "usage", exit 2).
// Names from the network are given as received; JsonText makes them valid UTF-8.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/instrument_list.h"
#include "tool/identification.h"
#include "tool/instrument_session.h"
#include "tool/log_retrieval.h"

namespace cli {

struct Verdict {
  std::string word;      // stable from release to release
  std::string sentence;  // for people
  int exitCode = 0;
};

inline constexpr const char* kNothingNewWord = "nothing-new";
inline constexpr const char* kUsageWord = "usage";

// What every JSON object says about the run itself.
struct RunStamp {
  std::string started;  // UTC ISO 8601 to the second: "2026-12-17T02:30:12Z"
};
// The stamp of a run that begins now.
RunStamp StampNow();
std::string UtcIsoTime(std::chrono::system_clock::time_point when);

// A retrieval's verdict; with `nothingNew` (--skip-empty and an intact archive without any
// log file, which was not kept): "nothing-new", exit 0.
Verdict VerdictFor(const tool::RetrievalOutcome& outcome, bool nothingNew);
// A start-up's verdict ("ready", "cannot-connect", "too-old"); for a ready start the
// sentence is the connection line.
Verdict VerdictFor(const tool::SessionStart& start);

// The timings and digest a retrieval adds to its JSON.
struct RunFacts {
  std::uint32_t prepareMs = 0;        // from the prepare request to the first frame (or the end)
  std::uint32_t downloadMs = 0;       // from the download request to its last frame
  std::optional<std::string> sha256;  // of the file kept, as sha256sum prints it
  bool nothingNew = false;
};

nlohmann::json OutcomeJson(const Verdict& verdict);
nlohmann::json IdentityJson(const tool::InstrumentIdentity& identity);
nlohmann::json VersionsJson(const tool::SoftwareVersion& software, const tool::ConsoleVersion& console);

// --info, and every run whose start-up failed.
nlohmann::json StartReportJson(const RunStamp& stamp, const tool::SessionStart& start);
// A retrieval after a ready start.
nlohmann::json RetrievalReportJson(const RunStamp& stamp, const tool::SessionStart& start,
                                   const tool::RetrievalOutcome& outcome, const Verdict& verdict,
                                   const RunFacts& facts);
// A run refused before it began (a mistake in the options, an existing final name without
// --force): word "usage", exit 2, `message` as its sentence.
Verdict UsageVerdict(const std::string& message);
nlohmann::json UsageReportJson(const RunStamp& stamp, const std::string& message);

// --list: the verdict ("listed", exit 0 also when no one answered, 7 when the list is not
// complete; "no-wired-adapter", "no-adapter-list", "port-unavailable", "socket-failed",
// exit 1), and the JSON:
//   {"outcome": ..., "adapters": [{"description", "address"}], "instruments": [see
//    ListedInstrumentJson], "senders_not_kept": N, "complete": true|false}
Verdict VerdictFor(const ilink::InstrumentList& list);
nlohmann::json ListReportJson(const RunStamp& stamp, const ilink::InstrumentList& list);
// One instrument for people, fields separated by tabs, text escaped:
//   "QX1\tqx1-lab\t198.51.100.2\tlab-pc\teth0 (198.51.100.1)"
// (name, host name, address, paired host name or "-" when it names none, adapter).
std::string ListLine(const ilink::ListedInstrument& instrument);

// Lines for people on stderr. After "tressel-fetch: " every line is in one style, as GNU
// tools write them: lower case, no final period. The outcome sentences (tool/words/outcome_words)
// stay sentences and stand on lines of their own.
//
// `message` in that style: its first letter in lower case unless the word is a name
// (QX1, TMPDIR: its second letter is not lower case), its final period gone.
std::string GnuStyle(std::string message);

// What to try next after a start-up or retrieval that failed, one "hint: ..." text each
// (the caller puts "tressel-fetch: " before it). After "Can't connect to instrument.": the
// cable and the adapter's address, --list to see who answers, --verbose (unless the run
// already traces) for each step. After a preparation that ran into --timeout: the limit
// and a larger one. After a failed write with --output -: TMPDIR, where its private
// folder is.
struct HintContext {
  bool verbose = false;                              // the run already traces each step
  std::optional<std::chrono::milliseconds> timeout;  // --timeout, as given
  bool toStandardOutput = false;                     // --output -
  std::string temporaryFolder;                       // where --output - keeps the archive
};
std::vector<std::string> StartHints(const tool::SessionStart& start, const HintContext& context);
std::vector<std::string> RetrievalHints(const tool::RetrievalOutcome& outcome, const HintContext& context);

// The instrument's name as a journal line begins with it: the name, escaped; the address
// when the name is unknown or empty; empty when neither is known.
std::string RunName(const tool::InstrumentIdentity& identity);
// The one line a run that succeeded leaves where stderr is not a terminal (the journal of
// the nightly unit), naming the instrument first: "QX1: saved 3 log files (12.3 kB) to
// /data/QX1-20261217-023012.zip", "QX1: nothing new", "QX1: wrote 3 log files (12.3 kB)
// to stdout" (--output -, once the copy succeeded). Empty for an outcome that is no
// success: a failure's lines are its sentence (after "QX1: ") and its details.
std::string JournalLine(const tool::SessionStart& start, const tool::RetrievalOutcome& outcome, bool nothingNew,
                        bool toStandardOutput);

// A saved archive's path as a script reads it: absolute (against the current folder).
std::string AbsolutePathText(const std::filesystem::path& path);

}  // namespace cli
