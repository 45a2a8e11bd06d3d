#include "platform/standard_output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "platform/posix/posix_text.h"

namespace platform {

namespace {

constexpr int kCancelLookMs = 100;

// A pipe or socket that polls writable has room for at least PIPE_BUF bytes; a write of
// that many does not block. Anything else (a file, a device) takes larger blocks.
std::size_t BlockFor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return PIPE_BUF;
  return 1 << 16;
}

}  // namespace

bool PrepareBinaryStandardOutput() {
  // POSIX streams do no translation; only SIGPIPE needs turning into EPIPE.
  return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

bool WriteStandardOutput(const std::uint8_t* data, std::size_t length, const std::atomic<bool>* cancel,
                         std::string* error) {
  const std::size_t block = BlockFor(STDOUT_FILENO);
  std::size_t done = 0;
  while (done < length) {
    if (cancel != nullptr && cancel->load()) {
      *error = "interrupted";
      return false;
    }
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, kCancelLookMs);
    if (ready < 0 && errno != EINTR) {
      *error = posix::CallFailed("poll", errno);
      return false;
    }
    if (ready <= 0) continue;  // no room yet, or a signal: look at the cancel again
    // POLLERR or POLLHUP (the reader went away): the write says why.
    const ssize_t written = ::write(STDOUT_FILENO, data + done, std::min(block, length - done));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *error = posix::CallFailed("write", errno);
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace platform
