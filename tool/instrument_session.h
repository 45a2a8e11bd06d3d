#pragma once
// The instrument as the dialog sees it: start (connect, versions, gate), retrieve, close.
// The real one runs over the process-wide TCP link; tests of the dialog's logic give a
// scripted one.
#include <memory>

#include "tool/log_retrieval.h"
#include "tool/session.h"

namespace tool {

class InstrumentSession {
 public:
  virtual ~InstrumentSession() = default;
  // On the UI thread, once, before anything else.
  virtual SessionStart Start() = 0;
  // On the worker thread; reconnects first when an earlier retrieval left the link closed.
  virtual RetrievalOutcome Retrieve(const RetrievalOptions& options) = 0;
  // On the UI thread, once the worker has stopped: disconnects and destroys the link.
  virtual void Close() = 0;
};

// Over GetInstrumentInterface(); a link that cannot be made (it throws or yields
// nothing) is reported like a failed connection.
std::unique_ptr<InstrumentSession> MakeTcpSession();

}  // namespace tool
