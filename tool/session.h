#pragma once
// The start-up that the dialog and the command line share, in the same order: connect and
// log in, query both versions, apply the gate, compose the connection line.
#include <string>

#include "link/tcp_instrument_interface.h"
#include "tool/identification.h"

namespace tool {

inline constexpr const char* kCannotConnectMessage = "Can't connect to instrument.";
inline constexpr const char* kTooOldMessage = "Instrument Software is too old to support Log File Upload.";

struct SessionStart {
  // 0 ready; 1 cannot connect; 3 software too old (the codes the program ends with).
  enum Fatal : int { kReady = 0, kCannotConnect = 1, kTooOld = 3 } fatal = kCannotConnect;
  std::int32_t connectResult = 0;
  std::string detail;  // why the connection failed, when the link knows
  SoftwareVersion software;
  ConsoleVersion console;
  std::string connectionText;  // set when ready
};

// Runs the start-up on an existing link. A null link (it could not be made) is reported
// like a failed connection.
SessionStart StartSession(ilink::CTCPInstrumentInterface* link);

}  // namespace tool
