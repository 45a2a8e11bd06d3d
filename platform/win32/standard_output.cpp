#include "platform/standard_output.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

bool PrepareBinaryStandardOutput() {
  // Text mode would turn every 0x0A of the archive into 0x0D 0x0A. A closed pipe already
  // fails the write here (there is no SIGPIPE).
  return _setmode(_fileno(stdout), _O_BINARY) != -1;
}

bool WriteStandardOutput(const std::uint8_t* data, std::size_t length, const std::atomic<bool>* cancel,
                         std::string* error) {
  constexpr std::size_t kBlock = 1 << 16;
  for (std::size_t done = 0; done < length;) {
    if (cancel != nullptr && cancel->load()) {
      *error = "interrupted";
      return false;
    }
    const std::size_t part = std::min(kBlock, length - done);
    if (std::fwrite(data + done, 1, part, stdout) != part || std::fflush(stdout) != 0) {
      *error = std::string("write: ") + std::strerror(errno);
      return false;
    }
    done += part;
  }
  return true;
}

}  // namespace platform
