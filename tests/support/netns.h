#pragma once
// Test network: a host and an instrument, each in a network namespace of its own, joined
// by one veth pair, so that discovery broadcasts and real sockets never touch the
// machine's own network. Everything here needs root; integration tests call IsRoot() and
// GTEST_SKIP() without it.
//
// Contract
// - NamespacePair makes two namespaces "trs-<pid>-<n>-h" (host) and "trs-<pid>-<n>-i"
//   (instrument), names unique per process, loopback up in both, and a veth pair between
//   them: "trs<n>h" in the host namespace and "trs<n>i" in the instrument namespace.
//     kDirect : host 169.254.10.1/16, instrument 169.254.10.2/16 (a direct cable)
//     kNetwork: host 198.51.100.1/24, instrument 198.51.100.2/24 (an ordinary network)
//   No other address is ever configured. The destructor removes both namespaces (the veth
//   pair goes with them); if the test program dies by SIGINT, SIGTERM or SIGABRT, or
//   leaves through exit() with pairs alive, a safety net removes them and ends the
//   processes started by Process. Namespaces "trs-<pid>-..." left behind by a test
//   program that was killed outright (SIGKILL) are removed whenever a pair is made, once
//   no process has that pid.
// - Make pairs and call EnterHost/LeaveHost from one thread (the test's); RunInInstrument
//   may run while other threads of ours work in the host namespace.
// - Addresses are host-order uint32, as in platform/socket.h.
// - Process starts a program through `ip netns exec NS path args...` (posix_spawn, no
//   shell), so its pid is the program's own. Its stdout and stderr go to one file in a
//   private temporary folder; Output() reads it. Every wait is bounded.
// - ScopedEnv changes the process environment: use it while no other thread of the test
//   reads the environment (set it up before starting the threads that read it).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace testnet {

using Environment = std::vector<std::pair<std::string, std::string>>;

enum class Cable { kDirect, kNetwork };  // 169.254.0.0/16 or 198.51.100.0/24

// True when the test runs as root (namespaces can be made).
bool IsRoot();

// Runs a program (no shell; argv[0] is looked up in PATH) and waits for it within the
// limit; on timeout it is killed. True when it exited with status 0. Its stdout and stderr
// go to *output when given. For example: {"ip", "-n", ns, "link", "set", "lo", "down"}.
bool RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
                std::chrono::milliseconds limit = std::chrono::milliseconds{10000});

// For fixtures that make namespaces of their own (tests/support/lab.h), under the same
// safety net and sweep as NamespacePair's:
// - NewNamespaceStem gives a fresh "trs-<pid>-<n>" (unique per process) to name them by,
//   so that a test program killed outright leaves nothing the next sweep misses; the
//   first call sweeps such leftovers.
// - GuardNamespaces arms the safety net for up to two namespace names (an empty one is
//   none) before they are made; ReleaseNamespaces disarms it once they are removed. -1
//   when the table is full (then nothing guards them).
std::string NewNamespaceStem();
int GuardNamespaces(const std::string& first, const std::string& second = {});
void ReleaseNamespaces(int guard);

class NamespacePair {
 public:
  explicit NamespacePair(Cable cable);
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // False when the pair could not be made; error() says why (the namespaces made so far
  // are removed already).
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  Cable cable() const { return cable_; }
  std::uint32_t hostAddress() const;
  std::uint32_t instrumentAddress() const;
  std::uint32_t broadcastAddress() const;  // of the shared subnet
  std::uint32_t netmask() const;
  const std::string& hostNamespace() const { return host_ns_; }
  const std::string& instrumentNamespace() const { return instrument_ns_; }
  const std::string& hostInterface() const { return host_if_; }              // veth, host side
  const std::string& instrumentInterface() const { return instrument_if_; }  // veth, instrument side

  // Moves the calling thread into the host namespace; threads it starts afterwards
  // inherit it. LeaveHost returns the thread to the namespace it was in before EnterHost.
  // Entering twice without leaving is allowed (the second call only re-enters).
  bool EnterHost();
  void LeaveHost();

  // Runs fn on a new thread inside the instrument namespace and joins it. Sockets made
  // there belong to the instrument's namespace for their whole life (crafted peers).
  // When the namespace cannot be entered, fn does not run and false is returned.
  bool RunInInstrument(const std::function<void()>& fn);

  // Another address on a veth, e.g. "169.254.10.3/16" (a second sender) — only inside
  // 169.254.0.0/16 or 198.51.100.0/24, anything else is refused.
  bool AddInstrumentAddress(const std::string& cidr);
  bool AddHostAddress(const std::string& cidr);

 private:
  bool Make();
  void Remove();

  Cable cable_;
  bool ok_ = false;
  std::string error_;
  int slot_ = -1;  // index in the safety net's table
  std::string host_ns_, instrument_ns_, host_if_, instrument_if_;
  int saved_ns_fd_ = -1;  // namespace of the thread before EnterHost
  int host_ns_fd_ = -1;
  int instrument_ns_fd_ = -1;
};

// A program started in a namespace; see the contract above.
class Process {
 public:
  // env is added to (or overrides) our own environment.
  Process(const std::string& netns, const std::string& path, const std::vector<std::string>& args,
          const Environment& env = {});
  ~Process();  // Stop()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  const std::string& error() const { return error_; }  // why it did not start
  const std::filesystem::path& outputPath() const { return output_path_; }

  // Everything the program wrote to stdout and stderr so far.
  std::string Output() const;
  // Looks at the output every few milliseconds until it contains text, the program has
  // ended, or the limit passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

  // SIGTERM, up to 5 s for it to end, then SIGKILL. Returns the exit code, or -signal when
  // a signal ended it; later calls return the same value (kNotStarted when it never
  // started). Only ever signals our own child, and only before it has been reaped.
  static constexpr int kNotStarted = -1000;
  int Stop();
  // Waits for the program to end by itself within the limit: its exit code (or -signal),
  // nullopt on timeout (it keeps running).
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  // True while the program has not ended (reaps it when it has).
  bool running();

 private:
  bool Reap(bool block);
  bool WaitExited(std::chrono::milliseconds limit) const;

  int pid_ = -1;
  int pidfd_ = -1;  // becomes readable when the program ends
  int slot_ = -1;
  std::optional<int> status_;
  std::string error_;
  std::filesystem::path dir_;
  std::filesystem::path output_path_;
};

// The simulator in the instrument namespace: Process(pair.instrumentNamespace(), sim_path,
// args, env), then waits up to testing_limits::kProcess for its line "ardo-sim: ready"
// (printed once its sockets are bound). On failure returns nullptr, and *error (when given)
// says why, with the simulator's output. A simulator that exits early fails at once.
std::unique_ptr<Process> StartSimulatorAt(const NamespacePair& pair, const std::string& sim_path,
                                          const std::vector<std::string>& args, const Environment& env = {},
                                          std::string* error = nullptr);

#ifdef ARDO_SIM_PATH
// Integration tests get the simulator's path as a compile definition; this is the usual
// way to start it: StartSimulator(pair, {"--option", "value"}, {{"NAME", "value"}}, &error).
inline std::string SimulatorPath() { return ARDO_SIM_PATH; }
inline std::unique_ptr<Process> StartSimulator(const NamespacePair& pair, const std::vector<std::string>& args,
                                               const Environment& env = {}, std::string* error = nullptr) {
  return StartSimulatorAt(pair, SimulatorPath(), args, env, error);
}
#endif

// A private temporary folder (mkdtemp under $TMPDIR or /tmp), removed with its contents.
// Only the making differs between the builds; the removal is the same for both.
class TempDir {
 public:
  TempDir();
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope, restoring the
// old value or absence afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testnet
