/*
 * Builds the TCP-backed instrument session and the start-up every session runs. TcpSession gets
 * its link in Start, either the process-wide one or one it owns, and hands it to StartSession.
 * StartSession connects, records who answered, queries both versions, applies the log-upload gate
 * and composes the connection line. Retrieve reopens a closed connection, runs RetrieveLogArchive,
 * and closes the connection again if the retrieval left it out of step. Close, which the
 * destructor also calls, disconnects and releases the link in the way its owner requires.
 */
#include "tool/instrument_session.h"

#include <memory>
#include <new>
#include <utility>

#include "link/trace.h"
#include "tool/display_text.h"

namespace tool {

namespace {

// A name the link does not hold stays nullopt rather than an empty string, so a missing name and
// an empty name remain distinct.
std::optional<std::string> Held(const char* name) {
  return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
}

InstrumentIdentity IdentityOf(const ilink::CInstrumentInterface& link) {
  InstrumentIdentity identity;
  identity.name = Held(link.instrumentName());
  identity.hostName = Held(link.instrumentHostName());
  identity.pairedHostName = Held(link.pairedHostName());
  identity.address = link.instrumentAddress();
  return identity;
}

// Which link a session runs over.
enum class LinkOwner { kProcess, kSession };

class TcpSession final : public InstrumentSession {
 public:
  TcpSession(ilink::ConnectTarget target, LinkOwner owner) : target_(std::move(target)), owner_(owner) {}
  ~TcpSession() override { Close(); }

  // If making the link throws InterfaceException or bad_alloc, link_ is left null; StartSession
  // then reports that the link could not be created, and later Retrieve calls answer without
  // touching a link.
  SessionStart Start() override {
    try {
      if (owner_ == LinkOwner::kSession) {
        owned_ = std::make_unique<ilink::CTCPInstrumentInterface>();
        link_ = owned_.get();
      } else {
        link_ = ilink::GetInstrumentInterface();
      }
    } catch (ilink::InterfaceException) {
      link_ = nullptr;
    } catch (const std::bad_alloc&) {
      link_ = nullptr;
    }
    if (link_ != nullptr) link_->SetConnectTarget(target_);
    return StartSession(link_);
  }

  // The connection's life across retrievals is decided here and nowhere else: a
  // connection left out of step (a request that went unanswered, a download that did not
  // finish: the instrument may still answer or still be sending) is closed as soon as the
  // retrieval ends, and the next retrieval opens a fresh one. A connection closed by the
  // instrument or by a failed send is opened again the same way.
  RetrievalOutcome Retrieve(const RetrievalOptions& options) override {
    RetrievalOutcome outcome;
    if (link_ == nullptr) return outcome;  // kNoAnswer
    outcome.target = options.target;
    outcome.replaceAllowed = options.replaceAllowed;
    if (link_->outOfStep()) link_->Disconnect();  // left so by the start's queries
    if (!link_->connected()) {
      const std::int32_t connected = link_->Connect(1);
      ilink::TraceWith([&] {
        return connected == 0 ? std::string("session: connected again")
                              : "session: cannot connect again: " + link_->lastConnectError();
      });
      // The cancel is checked after the connect attempt and before its result, so a cancel that
      // arrives during a slow connect reads as cancelled rather than as no answer.
      if (options.cancel != nullptr && options.cancel->cancelled()) {
        outcome.result = RetrievalResult::kCancelled;
        return outcome;
      }
      if (connected != 0) {
        outcome.result = RetrievalResult::kNoAnswer;
        outcome.reason = link_->lastConnectError();
        return outcome;
      }
    }
    // This assignment replaces the whole outcome, so the target and replaceAllowed set above serve
    // only the early returns.
    outcome = RetrieveLogArchive(*link_, options);
    if (link_->outOfStep()) {
      ilink::TraceWith([] { return std::string("session: the connection is out of step; closing it"); });
      link_->Disconnect();
    }
    return outcome;
  }

  // With no link (before Start, after Close, or after a failed creation), this reports not
  // connected.
  bool Connected() override { return link_ != nullptr && link_->connected(); }

  // Because link_ is cleared at the end, later calls and the destructor's call do nothing.
  void Close() override {
    if (link_ == nullptr) return;
    link_->Disconnect();
    if (owner_ == LinkOwner::kSession) {
      owned_.reset();
    } else {
      ilink::DestroyInstrumentInterface();
    }
    link_ = nullptr;
  }

 private:
  ilink::ConnectTarget target_;
  LinkOwner owner_;
  std::unique_ptr<ilink::CTCPInstrumentInterface> owned_;  // kSession: the link itself
  // Points into owned_ or at the process-wide link; it is non-null only between a Start that made
  // a link and Close.
  ilink::CTCPInstrumentInterface* link_ = nullptr;
};

}  // namespace

SessionStart StartSession(ilink::CTCPInstrumentInterface* link) {
  SessionStart start;
  if (link == nullptr) {
    start.detail = "the instrument link could not be created";
    return start;
  }
  start.connectResult = link->Connect(1);
  start.identity = IdentityOf(*link);
  ilink::TraceWith([&] {
    if (start.connectResult == 0) {
      return "session: connected to \"" + start.identity.name.value_or("") + "\" at " +
             ilink::DottedText(start.identity.address);
    }
    return "session: cannot connect (result " + std::to_string(start.connectResult) +
           "): " + link->lastConnectError();
  });
  // The settings warning is collected before the connect result is checked, so it is reported on
  // failure as well as on success.
  if (!link->lastSettingsWarning().empty()) start.warnings.push_back(ForDisplay(link->lastSettingsWarning()));
  if (start.connectResult != 0) {
    start.detail = ForDisplay(link->lastConnectError());
    return start;
  }
  // The versions are queried only on a live connection. A silent instrument leaves them at zero,
  // and the gate then rejects it as too old: 4.108.5 gives kTooOld with no connection line.
  QuerySoftwareVersion(*link, start.software);
  QueryConsoleVersion(*link, start.console);
  const bool supported = SupportsLogUpload(start.software);
  ilink::TraceWith([&] {
    const SoftwareVersion& s = start.software;
    return "session: software " + std::to_string(s.major) + "." + std::to_string(s.minor) + "." +
           std::to_string(s.patch) + ", console " + std::to_string(start.console.major) + "." +
           std::to_string(start.console.minor) + ": " +
           (supported ? "log upload supported" : "too old for log upload");
  });
  if (!supported) {
    start.fatal = SessionStart::kTooOld;
    return start;
  }
  // The line is built from the raw name and then escaped as a whole.
  start.connectionText = ForDisplay(
      FormatConnectionText(link->instrumentName(), link->instrumentAddress(), start.software, start.console));
  start.fatal = SessionStart::kReady;
  return start;
}

std::unique_ptr<InstrumentSession> MakeTcpSession(const ilink::ConnectTarget& target) {
  return std::make_unique<TcpSession>(target, LinkOwner::kProcess);
}

std::unique_ptr<InstrumentSession> MakeOwnLinkTcpSession(const ilink::ConnectTarget& target) {
  return std::make_unique<TcpSession>(target, LinkOwner::kSession);
}

}  // namespace tool
