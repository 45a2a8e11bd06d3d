#pragma once
// An instrument behind the InstrumentSession seam, scripted, for the tests of the front
// ends' runs. Every session it makes shares one script and one log, so that a run that
// makes a new session for another attempt is seen whole.
//
// Starts are given in order; the last one repeats until another is added (none scripted:
// ready). Each Retrieve runs the next scripted step with the options the run gave; a step
// may run the real retrieval (tool/log_retrieval.h) over a ScriptedLink, so that the
// temporary file, the check and the placement are the real ones. Retrieve with no step
// left is a test fault and answers kNoAnswer.
//
// Threads: as the seam's. Start, Connected and Close on the run's main thread, Retrieve on
// the thread it retrieves on (the dialog's worker); the script and the log are locked, and
// a step runs outside the lock, so that a step that waits for the cancel does not hold up
// the thread that cancels it. The public fields are for a look once the run has ended (its
// retrieval reported back or its threads joined); while a retrieval may run, ask the
// accessors (RetrievalCount, LastRetrieval, ...), which lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "link/connect_target.h"
#include "tests/support/retrieval_doubles.h"
#include "tests/support/scripted_link.h"
#include "tests/support/wait_until.h"
#include "tests/support/zip_builder.h"
#include "tool/instrument_session.h"
#include "tool/log_retrieval.h"

namespace testsession {

using Step = std::function<tool::RetrievalOutcome(const tool::RetrievalOptions&)>;

inline tool::SessionStart ReadyStart(const char* name = "QX1") {
  tool::SessionStart start;
  start.fatal = tool::SessionStart::kReady;
  start.identity.name = name;
  start.identity.address = 0xC6336402;  // 198.51.100.2
  start.software = {4, 110, 2};
  start.console = {1, 5};
  start.connectionText = std::string("Connected to ") + name + " at 198.51.100.2";
  return start;
}

inline tool::SessionStart CannotConnect() {
  tool::SessionStart start;
  start.fatal = tool::SessionStart::kCannotConnect;
  start.detail = "connect: Connection refused";
  return start;
}

// The real retrieval of `bytes` from an instrument that is ready at once; `midway` runs
// after the first frame has been written (a file that appears meanwhile).
inline Step Delivers(testzip::Bytes bytes, std::function<void()> midway = {}) {
  return [bytes = std::move(bytes), midway = std::move(midway)](const tool::RetrievalOptions& options) {
    testlink::ScriptedLink link;
    testretrieval::Ready(link);
    return tool::RetrieveLogArchive(link, testretrieval::DeliveringBytes(bytes, midway), options);
  };
}

// The real retrieval over `link`, which the test scripts and looks at once the retrieval
// has ended (the step's thread alone uses it meanwhile), with the download given.
inline Step RetrievesOver(testlink::ScriptedLink& link, tool::ArchiveDownloader download) {
  return [&link, download = std::move(download)](const tool::RetrievalOptions& options) {
    return tool::RetrieveLogArchive(link, download, options);
  };
}

// A retrieval that ends as `result` without touching any file; `afterDownloadRequest`
// says that the failure came once the download had been asked for.
inline Step Fails(tool::RetrievalResult result, bool afterDownloadRequest = false, std::uint64_t bytes = 0) {
  return [=](const tool::RetrievalOptions& options) {
    tool::RetrievalOutcome outcome;
    outcome.result = result;
    outcome.target = options.target;
    outcome.replaceAllowed = options.replaceAllowed;
    outcome.mayCountAsUploaded = afterDownloadRequest;
    outcome.bytes = bytes;
    return outcome;
  };
}

// A retrieval that reports `progress` (when given) and ends as `outcome`, as it stands. A
// saved outcome without a path or target takes the run's target, and two bytes are written
// where it says it saved, so that what the front end does with the file next finds one.
inline Step Ends(tool::RetrievalOutcome outcome,
                 std::optional<tool::RetrievalProgress> progress = std::nullopt) {
  return [outcome = std::move(outcome), progress](const tool::RetrievalOptions& options) {
    if (progress && options.progress) options.progress(*progress);
    tool::RetrievalOutcome ended = outcome;
    if (ended.result == tool::RetrievalResult::kSaved) {
      if (ended.path.empty()) ended.path = options.target;
      if (ended.target.empty()) ended.target = options.target;
      std::ofstream(ended.path) << "PK";
    }
    return ended;
  };
}

// A long retrieval: reports `progress`, then runs until the run cancels it and ends as
// cancelled. One the run never cancels ends after testing_limits::kExchange as `otherwise`.
inline Step RunsUntilCancelled(const tool::RetrievalProgress& progress,
                               const tool::RetrievalOutcome& otherwise = {}) {
  return [progress, otherwise](const tool::RetrievalOptions& options) {
    if (options.progress) options.progress(progress);
    const auto cancelled = [&] { return options.cancel != nullptr && options.cancel->cancelled(); };
    tool::RetrievalOutcome outcome = otherwise;
    if (testwait::WaitUntil(cancelled)) outcome.result = tool::RetrievalResult::kCancelled;
    return outcome;
  };
}

class ScriptedInstrument {
 public:
  void AddStart(tool::SessionStart start) {
    std::lock_guard<std::mutex> lock(mutex_.m);
    // A start that was used and kept to repeat gives way to the one added after it.
    if (lastStartUsed_) starts_.clear();
    lastStartUsed_ = false;
    starts_.push_back(std::move(start));
  }
  void AddRetrieval(Step step) {
    std::lock_guard<std::mutex> lock(mutex_.m);
    steps_.push_back(std::move(step));
  }
  // What Connected answers from now on (the instrument closed the link, or not).
  void SetConnected(bool connected) {
    std::lock_guard<std::mutex> lock(mutex_.m);
    connected_ = connected;
  }

  // A factory for the run under test: each call makes a new session over this script.
  std::function<std::unique_ptr<tool::InstrumentSession>(const ilink::ConnectTarget&)> Factory() {
    return [this](const ilink::ConnectTarget& target) -> std::unique_ptr<tool::InstrumentSession> {
      {
        std::lock_guard<std::mutex> lock(mutex_.m);
        targets.push_back(target);
      }
      return std::make_unique<Session>(*this);
    };
  }
  // One session over this script, for a front end that is given one (the dialog).
  std::unique_ptr<tool::InstrumentSession> MakeSession() { return Factory()(ilink::ConnectTarget{}); }

  // What the runs did.
  std::vector<ilink::ConnectTarget> targets;       // one per session made
  std::vector<tool::RetrievalOptions> retrievals;  // the options of each Retrieve
  int starts = 0;
  int closes = 0;                 // sessions closed
  int closeCalls = 0;             // every Close, a later one on a closed session too
  int closesDuringRetrieval = 0;  // Close while a Retrieve of any session had not returned

  // The same, locked, for a look while a retrieval may run on another thread.
  std::size_t RetrievalCount() const {
    std::lock_guard<std::mutex> lock(mutex_.m);
    return retrievals.size();
  }
  // The options of the last Retrieve (a test fault when there was none).
  tool::RetrievalOptions LastRetrieval() const {
    std::lock_guard<std::mutex> lock(mutex_.m);
    if (retrievals.empty()) {
      ADD_FAILURE() << "no retrieval was asked for";
      return {};
    }
    return retrievals.back();
  }
  int Starts() const {
    std::lock_guard<std::mutex> lock(mutex_.m);
    return starts;
  }
  int Closes() const {
    std::lock_guard<std::mutex> lock(mutex_.m);
    return closes;
  }
  int CloseCalls() const {
    std::lock_guard<std::mutex> lock(mutex_.m);
    return closeCalls;
  }
  int ClosesDuringRetrieval() const {
    std::lock_guard<std::mutex> lock(mutex_.m);
    return closesDuringRetrieval;
  }
  // Retrieves that have begun and not yet returned.
  int RetrievalsRunning() const {
    std::lock_guard<std::mutex> lock(mutex_.m);
    return running_;
  }

 private:
  class Session final : public tool::InstrumentSession {
   public:
    explicit Session(ScriptedInstrument& script) : script_(script) {}
    tool::SessionStart Start() override { return script_.NextStart(); }
    tool::RetrievalOutcome Retrieve(const tool::RetrievalOptions& options) override {
      return script_.NextRetrieval(options);
    }
    bool Connected() override { return script_.IsConnected(); }
    void Close() override {
      script_.Closed(!closed_);
      closed_ = true;
    }

   private:
    ScriptedInstrument& script_;
    bool closed_ = false;  // the main thread's alone
  };

  // A mutex that assignment leaves alone, so that a test may give its fixture's
  // instrument a fresh script (instrument_ = ScriptedInstrument()) between runs; doing so
  // while a session of it is in use is the test's own fault.
  struct Mutex {
    Mutex() = default;
    Mutex(const Mutex&) {}
    Mutex& operator=(const Mutex&) { return *this; }
    mutable std::mutex m;
  };

  tool::SessionStart NextStart() {
    std::lock_guard<std::mutex> lock(mutex_.m);
    ++starts;
    if (starts_.empty()) return ReadyStart();
    tool::SessionStart start = starts_.front();
    if (starts_.size() > 1) {
      starts_.pop_front();
    } else {
      lastStartUsed_ = true;
    }
    return start;
  }
  tool::RetrievalOutcome NextRetrieval(const tool::RetrievalOptions& options) {
    Step step;
    {
      std::lock_guard<std::mutex> lock(mutex_.m);
      retrievals.push_back(options);
      if (steps_.empty()) {
        ADD_FAILURE() << "a retrieval that the script does not have";
        return {};
      }
      step = std::move(steps_.front());
      steps_.pop_front();
      ++running_;
    }
    tool::RetrievalOutcome outcome = step(options);
    std::lock_guard<std::mutex> lock(mutex_.m);
    --running_;
    return outcome;
  }
  bool IsConnected() const {
    std::lock_guard<std::mutex> lock(mutex_.m);
    return connected_;
  }
  void Closed(bool first) {
    std::lock_guard<std::mutex> lock(mutex_.m);
    ++closeCalls;
    if (first) ++closes;
    if (running_ > 0) ++closesDuringRetrieval;
  }

  Mutex mutex_;
  std::deque<tool::SessionStart> starts_;
  bool lastStartUsed_ = false;
  std::deque<Step> steps_;
  bool connected_ = true;
  int running_ = 0;
};

}  // namespace testsession
