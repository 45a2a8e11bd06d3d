/*
 * Installs one handler for SIGINT and SIGTERM, blocking no other signals while it runs; true only
 * if both installs succeed.
 */
#include "platform/interrupt.h"

#include <signal.h>

namespace platform {

bool InstallInterruptHandler(InterruptHandler handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: see the header
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace platform
