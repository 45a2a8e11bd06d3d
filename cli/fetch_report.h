#pragma once
// What tressel-fetch tells about a run: the outcome as a word, a sentence and an exit code,
// one JSON object for scripts (--json), the listing's lines, and the detail line of an
// instrument whose software is too old. Pure functions of what the run learned, so that
// every field is tested without an instrument.
//
// JSON fields (names from the network are given as received; JsonText makes them valid
// UTF-8):
//   outcome:    {"word": ..., "sentence": ..., "exit_code": N}
//   instrument: {"name", "host_name", "paired_host" (null when the link holds none),
//                "address": "A.B.C.D"}
//   versions:   {"software": "4.110.2", "console": "1.05"} (as the connection line shows them)
//   a retrieval adds: "path" (null when nothing was kept), "bytes", "log_files" (null when
//   the archive is not known intact), "prepare_ms", "download_ms", "sha256" (null when
//   nothing was kept), "nothing_new".
#include <cstdint>
#include <optional>
#include <string>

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

// A retrieval's verdict; with `nothingNew` (--skip-empty and an intact archive without any
// log file, which was not kept): "nothing-new", exit 0.
Verdict VerdictFor(const tool::RetrievalOutcome& outcome, bool nothingNew);
// A start-up's verdict ("ready", "cannot-connect", "too-old"); for a ready start the
// sentence is the connection line.
Verdict VerdictFor(const tool::SessionStart& start);

// The line under "too old" that says why: both versions the instrument gave, and what log
// upload needs.
std::string TooOldDetail(const tool::SoftwareVersion& software, const tool::ConsoleVersion& console);

// The timings and digest a retrieval adds to its JSON.
struct RunFacts {
  std::uint32_t prepareMs = 0;   // from the prepare request to the first frame (or the end)
  std::uint32_t downloadMs = 0;  // from the download request to its last frame
  std::optional<std::string> sha256;  // of the file kept, as sha256sum prints it
  bool nothingNew = false;
};

nlohmann::json OutcomeJson(const Verdict& verdict);
nlohmann::json IdentityJson(const tool::InstrumentIdentity& identity);
nlohmann::json VersionsJson(const tool::SoftwareVersion& software, const tool::ConsoleVersion& console);

// --info, and every run whose start-up failed.
nlohmann::json StartReportJson(const tool::SessionStart& start);
// A retrieval after a ready start.
nlohmann::json RetrievalReportJson(const tool::SessionStart& start, const tool::RetrievalOutcome& outcome,
                                   const Verdict& verdict, const RunFacts& facts);

// --list: the verdict ("listed", exit 0 also when no one answered, 7 when the list is not
// complete; "no-wired-adapter", "no-adapter-list", "port-unavailable", "socket-failed",
// exit 1), and the JSON:
//   {"outcome": ..., "adapters": [{"description", "address"}], "instruments": [see
//    ListedInstrumentJson], "senders_not_kept": N, "complete": true|false}
Verdict VerdictFor(const ilink::InstrumentList& list);
nlohmann::json ListReportJson(const ilink::InstrumentList& list);
// One instrument for people, fields separated by tabs, text escaped:
//   "QX1\tqx1-lab\t198.51.100.2\tlab-pc\teth0 (198.51.100.1)"
// (name, host name, address, paired host name or "-" when it names none, adapter).
std::string ListLine(const ilink::ListedInstrument& instrument);

}  // namespace cli
