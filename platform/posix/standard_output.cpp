#include "platform/standard_output.h"

#include <csignal>

namespace platform {

bool PrepareBinaryStandardOutput() {
  // POSIX streams do no translation; only SIGPIPE needs turning into EPIPE.
  return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

}  // namespace platform
