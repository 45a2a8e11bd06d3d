#pragma once
// tressel-fetch --all: one discovery, then a retrieval from every instrument that answered,
// at most --jobs at a time, each by the address it reported and with the name it gave, so
// that there is no search by name and the shared settings are neither read for the target
// nor written. This file holds what needs no network: the pool of retrievals, the cancel
// of every one under way, and what their ends add up to (the lines, the summary, the exit
// code, the JSON). How one instrument is fetched is given to it (the command line's run;
// tests give a stand-in).
//
// Threads
// - LabRun::Run on the caller's thread. It starts at most `jobs` worker threads and joins
//   every one before it returns; while they run, the caller's thread only calls `watch`
//   every kWatchMs (where the command line looks for a signal).
// - The retrieval is called on a worker, with a cancel token of its own; `ended` is called
//   on the worker whose retrieval ended, one call at a time, in the order they end, so
//   that a line on stdout or stderr is never cut by another.
// - LabRun::Cancel from any thread except a signal handler: a handler sets a flag that
//   `watch` reads, and `watch` calls Cancel.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/fetch_options.h"
#include "cli/fetch_report.h"
#include "link/instrument_list.h"
#include "tool/cancel_token.h"

namespace cli {

// How often the caller's thread looks for a cancel while the retrievals run: a signal's
// cancel reaches every retrieval within this.
inline constexpr std::uint32_t kWatchMs = 50;

// Calls work(i) once for each i in [0, count) that is taken, on min(jobs, count) threads,
// each taking the lowest index not yet taken. Once `stop` is true (read before each index
// is taken) no index is taken any more; work already under way runs to its end. While the
// threads run, the caller's thread calls `watch` (when given) every watchMs and once more
// after the last one ended. A thread that cannot be started leaves its share to the
// others; when none can be started the caller's thread does the work itself. Returns the
// number of indexes taken, with every thread joined.
std::size_t RunJobs(std::size_t count, int jobs, const std::function<void(std::size_t)>& work,
                    const std::atomic<bool>& stop, const std::function<void()>& watch = {},
                    std::uint32_t watchMs = kWatchMs);

// One instrument to fetch from.
struct LabInstrument {
  std::string name;           // as it answered the discovery (the login presents it)
  std::uint32_t address = 0;  // the address it reported, host order
};

// The instruments of a discovery, in the list's order, one per reported address: an
// instrument that answered on two adapters is fetched from once.
std::vector<LabInstrument> LabInstruments(const ilink::InstrumentList& list);

// How one instrument's retrieval ended. (The check of exceptions reads the invariant
// assertion inside nlohmann::json's noexcept move as a throw.)
struct LabRetrieval {  // NOLINT(bugprone-exception-escape)
  LabInstrument instrument;
  Verdict verdict;                       // as a single retrieval's
  std::optional<std::string> savedPath;  // the path a single retrieval prints on stdout
  nlohmann::json report;                 // exactly a single retrieval's JSON object
};

enum class LabEnd { kSaved, kNothingNew, kFailed, kCancelled };
// Exit code 0 is a success (saved, or nothing new); a cancel is its own end; everything
// else, a damaged archive included, failed.
LabEnd EndOf(const Verdict& verdict);

// The line on stderr as one ends: "QX1 (198.51.100.2): <the retrieval's sentence>", the
// name escaped.
std::string LabLine(const LabRetrieval& retrieval);

// The whole run's verdict, from the discovery and every retrieval's end (`signal`: the one
// that cancelled the run, or 0):
//   a discovery that failed: its own verdict, as --list gives it (exit 1);
//   nobody answered: "no-instrument", exit 1;
//   cancelled by a signal: "cancelled", 128 + signal;
//   every retrieval succeeded, and the discovery's list is complete: "all-succeeded", 0;
//   otherwise "some-failed", kExitSomeFailed (a list that is not complete left
//   instruments out, and the summary says how many).
// The sentence is the summary: "12 instruments: 11 saved, 1 failed" (the counts that are
// not zero, in the order saved, nothing new, failed, cancelled).
Verdict LabVerdict(const ilink::InstrumentList& list, const std::vector<LabRetrieval>& ends, int signal);
std::string LabSummary(const std::vector<LabRetrieval>& ends);

// --json: {"outcome": {...}, "retrievals": [each one's own object, in the instruments'
// order]}.
nlohmann::json LabReportJson(const Verdict& verdict, const std::vector<LabRetrieval>& ends);

// Runs the retrievals of a lab.
class LabRun {
 public:
  struct Steps {
    // Fetches from one instrument; ends early (as a cancel) once the token is cancelled.
    std::function<LabRetrieval(const LabInstrument&, tool::CancelToken& cancel)> retrieve;
    // The end of one that was never started because the run was cancelled first.
    std::function<LabRetrieval(const LabInstrument&)> notStarted;
    // Called as each retrieval ends (not for those never started); see Threads above.
    std::function<void(const LabRetrieval&)> ended;
    // Called on the caller's thread every kWatchMs while retrievals run.
    std::function<void()> watch;
  };

  // Every instrument's end, in the instruments' order.
  std::vector<LabRetrieval> Run(const std::vector<LabInstrument>& instruments, int jobs, const Steps& steps);
  // Cancels every retrieval under way, and no other one starts.
  void Cancel();
  bool cancelled() const { return stop_.load(); }
  // A further token that Cancel reaches while it is tracked (one a retrieval makes for
  // itself); tracked after a Cancel, it is cancelled at once. Any thread but a handler.
  void Track(tool::CancelToken* token);
  void Untrack(tool::CancelToken* token);

 private:
  std::atomic<bool> stop_{false};
  std::mutex tokensLock_;                   // guards tokens_
  std::vector<tool::CancelToken*> tokens_;  // of the retrievals under way
};

}  // namespace cli
