/*
 * Runs retrievals from a list of lab instruments on a bounded set of worker threads, then turns
 * their ends into a summary line, a verdict and a JSON report. RunJobs hands out indices from a
 * shared atomic counter. LabRun::Run gives each index to steps.retrieve with a cancel token of its
 * own, stores the results by instrument order, and fills any index never taken with
 * steps.notStarted. LabVerdict classifies the whole run through EndOf and LabSummary.
 */
#include "cli/fetch_all.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "link/wire/dotted_address.h"
#include "platform/event.h"
#include "tool/display_text.h"
#include "tool/words/outcome_words.h"

namespace cli {

// Returns how many indices were handed to work; once stop is set, fewer than count may be taken.
// watch runs on the calling thread each time the wait wakes (a thread ended or watchMs passed),
// and once more after all joins.
std::size_t RunJobs(std::size_t count, int jobs, const std::function<void(std::size_t)>& work,
                    const std::atomic<bool>& stop, const std::function<void()>& watch, std::uint32_t watchMs) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> taken{0};
  auto worker = [&] {
    for (;;) {
      if (stop.load()) return;
      // fetch_add gives each index to exactly one thread, so no index is retrieved twice.
      const std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      taken.fetch_add(1);
      work(index);
    }
  };
  // jobs of 0 or less still gives one thread; count 3 with jobs 8 gives 3 threads; count 0 gives
  // none, and the worker below returns at once.
  const std::size_t wanted = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(jobs, 1)));
  std::atomic<std::size_t> running{0};
  platform::AutoResetEvent oneEnded;
  std::vector<std::thread> threads;
  threads.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    // running is raised before the thread exists, so the wait loop cannot see zero before a thread
    // that is just starting has counted itself.
    running.fetch_add(1);
    try {
      threads.emplace_back([&] {
        worker();
        running.fetch_sub(1);
        oneEnded.Set();
      });
    } catch (const std::system_error&) {
      running.fetch_sub(1);
      break;  // the threads started take the rest
    }
  }
  // When no thread could be started, the work runs on the calling thread.
  if (threads.empty()) {
    worker();
  } else {
    while (running.load() > 0) {
      static_cast<void>(oneEnded.Wait(watchMs));
      if (watch) watch();
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (watch) watch();
  return taken.load();
}

std::vector<LabInstrument> LabInstruments(const ilink::InstrumentList& list) {
  std::vector<LabInstrument> instruments;
  std::set<std::uint32_t> seen;
  for (const ilink::ListedInstrument& listed : list.instruments) {
    // A repeated address is dropped, so the first name listed for it is kept.
    if (!seen.insert(listed.address).second) continue;
    instruments.push_back({listed.name, listed.address});
  }
  return instruments;
}

LabEnd EndOf(const Verdict& verdict) {
  if (verdict.exitCode == tool::kExitSaved) {
    return verdict.word == kNothingNewWord ? LabEnd::kNothingNew : LabEnd::kSaved;
  }
  if (verdict.word == "cancelled") return LabEnd::kCancelled;
  return LabEnd::kFailed;
}

std::string LabLine(const LabRetrieval& retrieval) {
  return tool::ForDisplay(retrieval.instrument.name) + " (" + ilink::DottedText(retrieval.instrument.address) +
         "): " + retrieval.verdict.sentence;
}

std::string LabSummary(const std::vector<LabRetrieval>& ends) {
  std::size_t counts[4] = {0, 0, 0, 0};
  // kWords is read by the same LabEnd value, so each count pairs with its word: two saved and one
  // failed gives "3 instruments: 2 saved, 1 failed".
  for (const LabRetrieval& end : ends) ++counts[static_cast<int>(EndOf(end.verdict))];
  static constexpr const char* kWords[4] = {"saved", "nothing new", "failed", "cancelled"};
  const std::size_t n = ends.size();
  std::string text = std::to_string(n) + (n == 1 ? " instrument:" : " instruments:");
  bool first = true;
  for (int i = 0; i < 4; ++i) {
    if (counts[i] == 0) continue;
    text += std::string(first ? " " : ", ") + std::to_string(counts[i]) + " " + kWords[i];
    first = false;
  }
  // With no ends at all the text is "0 instruments: none fetched".
  if (first) text += " none fetched";
  return text;
}

Verdict LabVerdict(const ilink::InstrumentList& list, const std::vector<LabRetrieval>& ends, int signal) {
  if (list.outcome != ilink::ListOutcome::kListed) return VerdictFor(list);
  if (ends.empty()) {
    Verdict listed = VerdictFor(list);
    return {"no-instrument", listed.sentence + " Nothing was fetched.", tool::kExitCannotConnect};
  }
  std::string summary = LabSummary(ends);
  if (!list.complete) {
    summary += "; the discovery's list is not complete: " + std::to_string(list.sendersNotKept) +
               " further senders were not fetched from";
  }
  // A signal outranks any successes: signal 2 gives exit code 130.
  if (signal != 0) return {"cancelled", summary, 128 + signal};
  const bool allSucceeded = std::all_of(ends.begin(), ends.end(), [](const LabRetrieval& end) {
    const LabEnd how = EndOf(end.verdict);
    return how == LabEnd::kSaved || how == LabEnd::kNothingNew;
  });
  // An incomplete discovery list turns an otherwise successful run into some-failed.
  if (allSucceeded && list.complete) return {"all-succeeded", summary, tool::kExitSaved};
  return {"some-failed", summary, tool::kExitSomeFailed};
}

nlohmann::json LabReportJson(const Verdict& verdict, const std::vector<LabRetrieval>& ends) {
  nlohmann::json retrievals = nlohmann::json::array();
  for (const LabRetrieval& end : ends) retrievals.push_back(end.report);
  return {{"outcome", OutcomeJson(verdict)}, {"retrievals", std::move(retrievals)}};
}

std::vector<LabRetrieval> LabRun::Run(const std::vector<LabInstrument>& instruments, int jobs,
                                      const Steps& steps) {
  std::vector<std::optional<LabRetrieval>> ends(instruments.size());
  std::mutex endedLock;  // one `ended` at a time, in the order they end
  auto work = [&](std::size_t index) {
    tool::CancelToken token;
    Track(&token);
    LabRetrieval end = steps.retrieve(instruments[index], token);
    Untrack(&token);
    {
      // The lock keeps ended calls from overlapping, so the callback needs no locking of its own.
      std::lock_guard<std::mutex> lock(endedLock);
      if (steps.ended) steps.ended(end);
      ends[index] = std::move(end);
    }
  };
  RunJobs(instruments.size(), jobs, work, stop_, steps.watch);
  std::vector<LabRetrieval> result;
  result.reserve(instruments.size());
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    if (ends[i]) {
      result.push_back(std::move(*ends[i]));
    } else {
      result.push_back(steps.notStarted(instruments[i]));
    }
  }
  return result;
}

void LabRun::Track(tool::CancelToken* token) {
  {
    std::lock_guard<std::mutex> lock(tokensLock_);
    tokens_.push_back(token);
  }
  // A cancel between the start of the retrieval and this must not be missed.
  if (stop_.load()) token->Cancel();
}

void LabRun::Untrack(tool::CancelToken* token) {
  std::lock_guard<std::mutex> lock(tokensLock_);
  const auto found = std::find(tokens_.begin(), tokens_.end(), token);
  if (found != tokens_.end()) tokens_.erase(found);
}

void LabRun::Cancel() {
  stop_.store(true);
  std::lock_guard<std::mutex> lock(tokensLock_);
  // Cancelling under tokensLock_ makes Untrack wait, so a worker's token is not destroyed while
  // Cancel is still calling it.
  for (tool::CancelToken* token : tokens_) token->Cancel();
}

}  // namespace cli
