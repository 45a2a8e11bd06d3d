#pragma once
// A session that passes every call on to another (the real one over TCP, say) and notes
// what happened to it: how many retrievals began and ended, whether it was closed, and
// whether that was while a retrieval had not returned (a link in use must never be
// destroyed). For the tests that run a front end against a real instrument; a scripted
// instrument is tests/support/scripted_session.h.
//
// Threads: as the seam's; the log is written from the main thread and the retrieving one
// and read by the test from either, so it is atomics only. It is shared, so that a test may
// look at it after the dialog that owned the session is gone.
#include <atomic>
#include <memory>
#include <utility>

#include "tool/instrument_session.h"

namespace testsession {

struct SessionLog {
  std::atomic<int> retrievals{0};
  std::atomic<int> retrievalsEnded{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> closedDuringRetrieval{false};
};

class ObservedSession final : public tool::InstrumentSession {
 public:
  ObservedSession(std::unique_ptr<tool::InstrumentSession> inner, std::shared_ptr<SessionLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  tool::SessionStart Start() override { return inner_->Start(); }
  tool::RetrievalOutcome Retrieve(const tool::RetrievalOptions& options) override {
    ++log_->retrievals;
    tool::RetrievalOutcome outcome = inner_->Retrieve(options);
    ++log_->retrievalsEnded;
    return outcome;
  }
  bool Connected() override { return inner_->Connected(); }
  void Close() override {
    if (log_->retrievals != log_->retrievalsEnded) log_->closedDuringRetrieval = true;
    inner_->Close();
    log_->closed = true;
  }

 private:
  std::unique_ptr<tool::InstrumentSession> inner_;
  std::shared_ptr<SessionLog> log_;
};

}  // namespace testsession
