#pragma once
// An instrument behind the InstrumentSession seam, scripted, for the tests of the front
// ends' runs. Every session it makes shares one script and one log, so that a run that
// makes a new session for another attempt is seen whole.
//
// Starts are given in order (the last one repeats; none scripted: ready). Each Retrieve
// runs the next scripted step with the options the run gave; a step may run the real
// retrieval (tool/log_retrieval.h) over a ScriptedLink, so that the temporary file, the
// check and the placement are the real ones. Retrieve with no step left is a test fault
// and answers kNoAnswer.
//
// One thread (the run's).
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "link/connect_target.h"
#include "tests/support/retrieval_doubles.h"
#include "tests/support/scripted_link.h"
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

class ScriptedInstrument {
 public:
  void AddStart(tool::SessionStart start) { starts_.push_back(std::move(start)); }
  void AddRetrieval(Step step) { steps_.push_back(std::move(step)); }

  // A factory for the run under test: each call makes a new session over this script.
  std::function<std::unique_ptr<tool::InstrumentSession>(const ilink::ConnectTarget&)> Factory() {
    return [this](const ilink::ConnectTarget& target) -> std::unique_ptr<tool::InstrumentSession> {
      targets.push_back(target);
      return std::make_unique<Session>(*this);
    };
  }

  // What the runs did.
  std::vector<ilink::ConnectTarget> targets;     // one per session made
  std::vector<tool::RetrievalOptions> retrievals;  // the options of each Retrieve
  int starts = 0;
  int closes = 0;

 private:
  class Session final : public tool::InstrumentSession {
   public:
    explicit Session(ScriptedInstrument& script) : script_(script) {}
    tool::SessionStart Start() override { return script_.NextStart(); }
    tool::RetrievalOutcome Retrieve(const tool::RetrievalOptions& options) override {
      return script_.NextRetrieval(options);
    }
    void Close() override {
      if (!closed_) ++script_.closes;
      closed_ = true;
    }

   private:
    ScriptedInstrument& script_;
    bool closed_ = false;
  };

  tool::SessionStart NextStart() {
    ++starts;
    if (starts_.empty()) return ReadyStart();
    tool::SessionStart start = starts_.front();
    if (starts_.size() > 1) starts_.pop_front();
    return start;
  }
  tool::RetrievalOutcome NextRetrieval(const tool::RetrievalOptions& options) {
    retrievals.push_back(options);
    if (steps_.empty()) {
      ADD_FAILURE() << "a retrieval that the script does not have";
      return {};
    }
    const Step step = std::move(steps_.front());
    steps_.pop_front();
    return step(options);
  }

  std::deque<tool::SessionStart> starts_;
  std::deque<Step> steps_;
};

}  // namespace testsession
