#pragma once
// The instrument as every front end sees it — the dialog's Qt and Win32 views and the
// command line: start (connect and log in, query both versions, apply the gate, compose the
// connection line), retrieve the log archive, close. The real session runs over the
// process-wide TCP link; tests of the front ends give a scripted one.
//
// Threads: Start and Close on the front end's main (UI) thread; Retrieve on the thread the
// front end retrieves on (the dialog's worker, the command line's main thread), never at the
// same time as Start or Close.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/connect_target.h"
#include "link/tcp_instrument_interface.h"
#include "tool/identification.h"
#include "tool/log_retrieval.h"

namespace tool {

inline constexpr const char* kCannotConnectMessage = "Can't connect to instrument.";
inline constexpr const char* kTooOldMessage = "Instrument Software is too old to support Log File Upload.";

// Who answered, as the link learned it (from discovery, the settings or a search by name).
// A name the link holds none of is nullopt. The names are the bytes as received: text
// for people is made from them with ForDisplay (tool/display_text.h).
struct InstrumentIdentity {
  std::optional<std::string> name;
  std::optional<std::string> hostName;
  std::optional<std::string> pairedHostName;
  std::uint32_t address = 0;
};

struct SessionStart {
  // 0 ready; 1 cannot connect; 3 software too old (the codes the programs end with).
  enum Fatal : int { kReady = 0, kCannotConnect = 1, kTooOld = 3 } fatal = kCannotConnect;
  std::int32_t connectResult = 0;
  std::string detail;  // why the connection failed, when the link knows
  // What went wrong without stopping the start, e.g. an address found by the search that
  // could not be stored; the front ends show these instead of a plain "Connected".
  std::vector<std::string> warnings;
  InstrumentIdentity identity;
  SoftwareVersion software;
  ConsoleVersion console;
  std::string connectionText;  // set when ready
};
// detail, warnings and connectionText are ready to show: text from the instrument and
// the settings in them is escaped (tool/display_text.h).

// Runs the start-up on an existing link. A null link (it could not be made) is reported
// like a failed connection.
SessionStart StartSession(ilink::CTCPInstrumentInterface* link);

class InstrumentSession {
 public:
  virtual ~InstrumentSession() = default;
  // Once, before anything else.
  virtual SessionStart Start() = 0;
  // Reconnects first when the link is closed (an earlier retrieval, or the instrument,
  // closed it); closes the connection afterwards when the retrieval left it out of step.
  virtual RetrievalOutcome Retrieve(const RetrievalOptions& options) = 0;
  // Whether the link is still connected (the instrument may have closed it since); on the
  // front end's main thread, while no retrieval runs. The next Retrieve reconnects.
  virtual bool Connected() { return true; }
  // Once the retrieving thread is done: disconnects and destroys the link. Later calls do
  // nothing.
  virtual void Close() = 0;
};

// Over GetInstrumentInterface(); a link that cannot be made (it throws or yields
// nothing) is reported like a failed connection. The link connects to `target` (by
// default the instrument of the shared settings).
std::unique_ptr<InstrumentSession> MakeTcpSession(const ilink::ConnectTarget& target = {});
// The same over a TCP link of the session's own, made by Start and destroyed by Close, so
// that several sessions can run in one process at the same time, each on a thread of its
// own (tressel-fetch --all): each has its own connection, threads and buffers.
std::unique_ptr<InstrumentSession> MakeOwnLinkTcpSession(const ilink::ConnectTarget& target);

}  // namespace tool
