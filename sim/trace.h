#pragma once
// The simulator's own output: one line per request on stdout with --verbose, problems on
// stderr always. Lines from the UDP and TCP threads never interleave. Safe from any thread.
#include <mutex>
#include <string>

namespace ardo_sim {

class Trace {
 public:
  explicit Trace(bool verbose) : verbose_(verbose) {}
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  bool verbose() const { return verbose_; }
  // A request line (printed only with --verbose), flushed at once.
  void Request(const std::string& line);
  // A line that always goes to stdout, flushed at once ("ardo-sim: ready").
  void Announce(const std::string& line);
  // A problem, on stderr.
  void Problem(const std::string& line);

 private:
  void Print(bool to_stderr, const std::string& line);
  const bool verbose_;
  std::timed_mutex mutex_;
};

}  // namespace ardo_sim
