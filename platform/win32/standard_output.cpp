#include "platform/standard_output.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace platform {

bool PrepareBinaryStandardOutput() {
  // Text mode would turn every 0x0A of the archive into 0x0D 0x0A. A closed pipe already
  // fails the write here (there is no SIGPIPE).
  return _setmode(_fileno(stdout), _O_BINARY) != -1;
}

}  // namespace platform
