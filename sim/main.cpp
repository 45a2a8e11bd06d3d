// ardo-sim: a simulated instrument. See `ardo-sim --help`.
#include <atomic>
#include <csignal>
#include <iostream>
#include <string>

#include "sim/command_line.h"
#include "sim/simulator.h"

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void OnStopSignal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  ardo_sim::SimOptions options;
  const ardo_sim::CommandLineOutcome outcome = ardo_sim::ParseCommandLine(argc, argv, &options, std::cout,
                                                                          std::cerr);
  if (!outcome.run) return outcome.exit_code;

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#ifdef SIGPIPE
  // A host that vanishes mid-reply must end that connection, not the simulator.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  const bool register_only = options.register_only;
  ardo_sim::Simulator simulator(std::move(options));
  std::string error;
  if (!simulator.Start(g_stop, &error)) {
    if (g_stop.load()) return 0;  // stopped while setting up (sample logs take a while)
    std::cerr << "ardo-sim: " << error << "\n";
    return 1;
  }
  if (g_stop.load()) return 0;
  if (!register_only) simulator.Run(g_stop);
  return 0;
}
