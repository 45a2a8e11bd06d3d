#include "sim/trace.h"

#include <cstdio>

#include "platform/timed_lock.h"

namespace ardo_sim {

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
  std::fprintf(stream, "ardo-sim: %s\n", line.c_str());
  std::fflush(stream);
}

}  // namespace ardo_sim
