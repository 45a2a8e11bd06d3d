#pragma once
// One run of tressel-fetch without the process around it: the listing, or the start of a
// session, --info, and the retrieval with its report. Everything the run says goes through
// a FetchOutput, the instrument through the session the factory makes, and the process's
// signals through FetchSignals, so that a test drives the whole run with a scripted
// session and reads what stdout and stderr would have shown. cli/main.cpp gives it the
// real ones.
//
// stdout carries only what a script reads: the saved archive's path (one line), the
// connection line of --info, the listing, one JSON object with --json, or the archive
// itself with --output -. Everything meant for people goes to stderr.
//
// Threads: the run is on the caller's thread; only FetchSignals is reached from a signal
// handler.
#include <functional>
#include <memory>
#include <string>

#include "cli/fetch_options.h"
#include "link/connect_target.h"
#include "link/instrument_list.h"
#include "platform/clock.h"
#include "tool/cancel_token.h"
#include "tool/instrument_session.h"
#include "tool/log_retrieval.h"

namespace cli {

// The run's view of stdout, stderr and the terminals.
class FetchOutput {
 public:
  virtual ~FetchOutput() = default;
  // Text for stdout, written as given (the run adds the line ends).
  virtual void Out(const std::string& text) = 0;
  // Text for stderr, written at once.
  virtual void Err(const std::string& text) = 0;
  virtual bool OutIsTerminal() = 0;
  virtual bool ErrIsTerminal() = 0;
  // --output -: stdout set up for the archive's bytes; null when it cannot be.
  virtual tool::ArchiveStream* ArchiveOut() = 0;
};

// SIGINT and SIGTERM as the run sees them. While a token is armed, a signal cancels it
// (the run then cleans up and ends with 128 + the signal); while none is, there is nothing
// of the run's to clean up and the process ends at once with that code.
class FetchSignals {
 public:
  virtual ~FetchSignals() = default;
  virtual void Arm(tool::CancelToken* cancel) = 0;  // null disarms
  virtual int Received() = 0;                       // the signal that came; 0 for none
};

using SessionFactory = std::function<std::unique_ptr<tool::InstrumentSession>(const ilink::ConnectTarget&)>;

struct FetchServices {
  FetchOutput* output = nullptr;
  FetchSignals* signals = nullptr;
  SessionFactory makeSession;
  std::function<ilink::InstrumentList()> listInstruments;
  // "YYYYMMDD-HHMMSS" in local time, for the default archive name.
  std::function<std::string()> localDateTime;
  // Timings, the progress line's pace and the pauses between attempts; none: the system's.
  platform::Clock* clock = nullptr;
};

// What the options name to connect to: an address, a name to search for, or (neither)
// the instrument of the shared settings.
ilink::ConnectTarget ConnectTargetFor(const FetchOptions& options);

// The whole run for parsed options (--list, or a start and its retrieval); the exit code.
int RunFetch(const FetchOptions& options, const FetchServices& services);
// The parts of it.
int RunListing(const FetchOptions& options, const FetchServices& services);
int RunRetrieval(const FetchOptions& options, const FetchServices& services);

}  // namespace cli
