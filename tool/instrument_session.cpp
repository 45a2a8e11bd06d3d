#include "tool/instrument_session.h"

#include "link/tcp_instrument_interface.h"

namespace tool {

namespace {

class TcpSession final : public InstrumentSession {
 public:
  ~TcpSession() override { Close(); }

  SessionStart Start() override {
    try {
      link_ = ilink::GetInstrumentInterface();
    } catch (ilink::InterfaceException) {
      link_ = nullptr;
    }
    return StartSession(link_);
  }

  RetrievalOutcome Retrieve(const RetrievalOptions& options) override {
    RetrievalOutcome outcome;
    if (link_ == nullptr) return outcome;  // kNoAnswer
    // An unfinished download closes the connection; the next retrieval opens a new one.
    if (!link_->connected() && link_->Connect(1) != 0) {
      outcome.result = RetrievalResult::kNoAnswer;
      outcome.reason = link_->lastConnectError();
      return outcome;
    }
    return RetrieveLogArchive(*link_, options);
  }

  void Close() override {
    if (link_ == nullptr) return;
    link_->Disconnect();
    ilink::DestroyInstrumentInterface();
    link_ = nullptr;
  }

 private:
  ilink::CTCPInstrumentInterface* link_ = nullptr;
};

}  // namespace

std::unique_ptr<InstrumentSession> MakeTcpSession() { return std::make_unique<TcpSession>(); }

}  // namespace tool
