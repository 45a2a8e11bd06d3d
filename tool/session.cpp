/*
 * Connects the TCP link and fills a SessionStart step by step, returning at the first step that
 * fails, so connectionText is set only for a ready start.
 */
#include "tool/session.h"

namespace tool {

SessionStart StartSession(ilink::CTCPInstrumentInterface* link) {
  SessionStart start;
  if (link == nullptr) {
    start.detail = "the instrument link could not be created";
    return start;
  }
  start.connectResult = link->Connect(1);
  if (start.connectResult != 0) {
    start.detail = link->lastConnectError();
    return start;
  }
  // The versions are read before the support check, so a too-old start still carries them.
  QuerySoftwareVersion(*link, start.software);
  QueryConsoleVersion(*link, start.console);
  if (!SupportsLogUpload(start.software)) {
    start.fatal = SessionStart::kTooOld;
    return start;
  }
  start.connectionText = FormatConnectionText(link->instrumentName(), link->instrumentAddress(),
                                              start.software, start.console);
  start.fatal = SessionStart::kReady;
  return start;
}

}  // namespace tool
