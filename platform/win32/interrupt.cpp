/*
 * Routes SIGINT and SIGTERM to one handler; false when either registration fails.
 */
#include "platform/interrupt.h"

#include <csignal>

namespace platform {

bool InstallInterruptHandler(InterruptHandler handler) {
  return std::signal(SIGINT, handler) != SIG_ERR && std::signal(SIGTERM, handler) != SIG_ERR;
}

}  // namespace platform
