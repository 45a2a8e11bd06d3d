#include "sim/trace.h"

#include <cstdio>

#include "platform/timed_lock.h"

namespace ardo_sim {

namespace {

// Lines carry names that the host sent (its login, its searches): a control byte in one
// must not reach the terminal, so it is shown as \x1b, as the host's tools show them.
std::string Shown(const std::string& line) {
  std::string shown;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += byte < 0x20 || byte == 0x7F ? std::string(escaped) : std::string(1, c);
  }
  return shown;
}

}  // namespace

void Trace::Request(const std::string& line) {
  if (verbose_) Print(false, line);
}

void Trace::Announce(const std::string& line) { Print(false, line); }

void Trace::Problem(const std::string& line) { Print(true, line); }

void Trace::Print(bool to_stderr, const std::string& line) {
  // A line that cannot get the lock within the bound is still printed: losing its
  // position is better than losing it.
  const platform::TimedLock lock(mutex_);
  std::FILE* stream = to_stderr ? stderr : stdout;
  std::fprintf(stream, "ardo-sim: %s\n", Shown(line).c_str());
  std::fflush(stream);
}

}  // namespace ardo_sim
