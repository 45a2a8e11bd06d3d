/*
 * Builds and tears down the test network and runs programs inside it. NamespacePair::Make takes a
 * slot in a fixed table that a signal handler can read, runs a sequence of `ip` commands through
 * RunProgram, and opens the namespace files whose descriptors EnterHost and RunInInstrument hand
 * to setns. Process spawns `ip netns exec` with its output going to a private file, and records
 * the child in a second table. The atexit hook and the SIGINT/SIGTERM/SIGABRT handler installed by
 * InstallSafetyNet use both tables to kill children and detach namespaces that this process still
 * owns. A slot is armed before the thing it guards exists and freed only once that thing is gone.
 */
#include "tests/support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "link/wire/dotted_address.h"
#include "platform/linux/pidfd.h"
#include "platform/posix/posix_text.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"

// Spawn falls back to this when it is given no environment, and MergedEnvironment copies from it.
extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX has the program declare it

namespace testnet {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long Stop() gives a program to end after SIGTERM before it is killed.
constexpr milliseconds kTermGrace{5000};
// Bounds for the `ip` calls that build and remove namespaces.
constexpr milliseconds kIpLimit{10000};
// RunProgram keeps at most this much of a program's output.
constexpr std::size_t kMaxCapturedOutput = 1u << 20;

// ---------------------------------------------------------------------------------------
// The safety net. A fixed table that a signal handler can read without allocating or
// locking: each namespace path and each child pid is written before its slot is armed.
// Slots remember the process that armed them, so that a forked child (a death test) never
// removes its parent's namespaces.

// Enough for a lab of a few hundred instruments, each a namespace and a simulator.
constexpr int kSlots = 512;
// Holds "/run/netns/" plus a name. For example, "/run/netns/trs-4242-7-h" takes 23 bytes; CopyPath
// cuts anything longer than 127 bytes.
constexpr std::size_t kPathSize = 128;

// kClaimed marks a slot that ClaimSlot has taken but that is not filled yet. The cleanup acts only
// on kArmed, so it never reads a half-written owner or path.
enum SlotState : int { kFree = 0, kClaimed = 1, kArmed = 2 };

// Both namespaces of one pair share a slot; an empty path stands for no namespace.
struct NamespaceSlot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  char paths[2][kPathSize] = {};
};

// A child started by RunProgram or Process that the safety net kills with SIGKILL.
struct ChildSlot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  pid_t pid = 0;
};

// Static, so the tables are zeroed (all kFree) before any handler can run.
NamespaceSlot g_namespaces[kSlots];
ChildSlot g_children[kSlots];

// g_previous[i] keeps the action that kCaughtSignals[i] had before InstallSafetyNet replaced it.
constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGABRT};
struct sigaction g_previous[std::size(kCaughtSignals)];

// Async-signal-safe: kill, umount2 and unlink only.
void CleanUpEverything() {
  const pid_t self = ::getpid();
  for (auto& child : g_children) {
    // A forked child inherits these tables with a different pid, so the owner check makes it skip
    // every entry its parent armed.
    if (child.state.load() == kArmed && child.owner == self) ::kill(child.pid, SIGKILL);
  }
  for (auto& slot : g_namespaces) {
    // Only slots that are armed and owned by this process are removed; the rest are left as they
    // are.
    if (slot.state.load() != kArmed || slot.owner != self) continue;
    for (const char* path : slot.paths) {
      // MNT_DETACH detaches the bind mount even while something still uses it, and the unlink then
      // removes the mount point file.
      if (path[0] == '\0') continue;
      ::umount2(path, MNT_DETACH);
      ::unlink(path);
    }
    // The slot is freed, so a second pass (the handler, then the atexit hook) does not repeat the
    // removal.
    slot.state.store(kFree);
  }
}

void OnFatalSignal(int signal_number) {
  // The interrupted code may be reading errno, and the calls made below can change it.
  const int saved_errno = errno;
  CleanUpEverything();
  // Hand the signal on to whoever had it before (usually the default action: the process
  // ends). It is blocked while this handler runs and arrives once the handler returns.
  for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
    // Only the arriving signal gets its old action back; the other two keep this handler.
    if (kCaughtSignals[i] == signal_number) ::sigaction(signal_number, &g_previous[i], nullptr);
  }
  ::raise(signal_number);
  errno = saved_errno;
}

// atexit covers return from main and exit(), but not _exit or SIGKILL. Namespaces left by SIGKILL
// are swept by RemoveStaleNamespaces.
void OnExit() { CleanUpEverything(); }

void InstallSafetyNet() {
  // NewNamespaceStem, GuardNamespaces and Process each call this, so it must run only once. A
  // second pass would record this handler itself in g_previous.
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(OnExit);
    for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
      struct sigaction action {};
      action.sa_handler = OnFatalSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = 0;
      // When sigaction fails, this signal keeps its old action and is not covered.
      if (::sigaction(kCaughtSignals[i], &action, &g_previous[i]) != 0) continue;
      // A signal that was ignored stays ignored.
      if (g_previous[i].sa_handler == SIG_IGN) ::sigaction(kCaughtSignals[i], &g_previous[i], nullptr);
    }
  });
}

// A linear scan in which a compare-exchange from kFree to kClaimed gives each slot to one caller
// only, even across threads. Returns -1 when all 512 are taken.
template <typename Slot>
int ClaimSlot(Slot (&table)[kSlots]) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (table[i].state.compare_exchange_strong(expected, kClaimed)) return i;
  }
  return -1;
}

// Always NUL-terminates. Text longer than 127 bytes is cut, and an empty string gives an empty
// path.
void CopyPath(char (&target)[kPathSize], const std::string& text) {
  const std::size_t n = std::min(text.size(), kPathSize - 1);
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

// Owner and paths are written before the atomic store of kArmed, so a handler that sees kArmed
// also sees the complete slot. Returns -1 when the table is full.
int ArmNamespaces(const std::string& first, const std::string& second) {
  const int slot = ClaimSlot(g_namespaces);
  if (slot < 0) return -1;
  auto& entry = g_namespaces[slot];
  entry.owner = ::getpid();
  // An empty name stays empty: "/run/netns/" itself is never to be unmounted.
  CopyPath(entry.paths[0], first.empty() ? std::string() : "/run/netns/" + first);
  CopyPath(entry.paths[1], second.empty() ? std::string() : "/run/netns/" + second);
  entry.state.store(kArmed);
  return slot;
}

// Frees the slot only; the caller removes the namespaces first. Passing -1 (a full table) does
// nothing.
void DisarmNamespaces(int slot) {
  if (slot >= 0) g_namespaces[slot].state.store(kFree);
}

// Same order as ArmNamespaces: pid and owner first, then kArmed; -1 when full.
int ArmChild(pid_t pid) {
  const int slot = ClaimSlot(g_children);
  if (slot < 0) return -1;
  g_children[slot].owner = ::getpid();
  g_children[slot].pid = pid;
  g_children[slot].state.store(kArmed);
  return slot;
}

void DisarmChild(int slot) {
  if (slot >= 0) g_children[slot].state.store(kFree);
}

// ---------------------------------------------------------------------------------------
// Starting and waiting for programs.

std::vector<std::string> MergedEnvironment(const Environment& extra) {
  // Copies our environment, leaving out every variable that extra overrides, then appends extra.
  // For example, PATH=/bin with extra {PATH, /x} yields only PATH=/x, at the end. An entry without
  // '=' uses the whole string as its name.
  std::vector<std::string> entries;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    const std::string entry = *item;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [key, value] : extra) entries.push_back(key + "=" + value);
  return entries;
}

// posix_spawnp with stdin from /dev/null and stdout+stderr on output_fd. Returns the pid,
// or -1 with *error set.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string>* env, int output_fd, std::string* error) {
  // argv is taken by value because the char* pointers need mutable strings; they stay valid until
  // this function returns.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  // With env null, envp stays empty and the child gets our environ.
  if (env != nullptr) {
    for (auto& entry : *env) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // stdin is /dev/null, so a child never reads the test's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves fds 1 and 2 without close-on-exec, so they survive the exec even though both
  // callers open output_fd with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  // The child starts with no signal blocked and the usual dispositions, whatever the test
  // program (or its sanitizer) set up for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, signal_number);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawnp looks up args[0] in PATH. It returns an error number instead of setting errno,
  // which is why result goes to CallFailed.
  const int result = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(),
                                  env != nullptr ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    if (error != nullptr) *error = platform::posix::CallFailed("posix_spawn " + argv[0], result);
    return -1;
  }
  return pid;
}

// True once the child has ended (it is not reaped). Waits on its pidfd, or where there is
// none looks every 10 ms; either way no longer than the limit.
bool ChildEnded(pid_t pid, int pidfd, milliseconds limit) {
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused and ReapChild still gets the
  // status. Under WNOHANG a running child gives 0 with si_pid 0, and info is zeroed on each pass
  // for that check.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // A limit of 0 checks once and returns.
    if (left.count() <= 0) return false;
    // The poll result is ignored: every wake, whether EINTR, exit or timeout, loops back to waitid
    // and the deadline check.
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, milliseconds{10}));
    }
  }
}

// The exit code, or minus the signal number. For example, SIGKILL (9) gives -9, and any other
// status gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Reaps an ended (or SIGKILLed) child; the wait is bounded by the kernel ending it.
int ReapChild(pid_t pid) {
  // Retries only on EINTR, at most 100 times. Any other error, such as ECHILD for a child already
  // reaped, gives -1.
  int status = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::waitpid(pid, &status, 0) == pid) return DecodeStatus(status);
    if (errno != EINTR) break;
  }
  return -1;
}

// Uses $TMPDIR when it is set and not empty, otherwise /tmp. mkdtemp replaces the XXXXXX and
// creates the folder. On failure it returns an empty path and leaves errno for the caller.
std::filesystem::path MakePrivateDir(const char* stem) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + stem +
                        "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------------------
// Addresses.

using ilink::DottedText;
using ilink::Ipv4Address;

// Accepts "a.b.c.d/len" only inside the two test ranges, and only with a prefix that
// keeps the subnet (and so its broadcast address) inside the range.
bool AllowedCidr(const std::string& cidr) {
  const std::size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  const std::optional<std::uint32_t> parsed = ilink::ParseStrictDottedAddress(
      std::string_view(cidr).substr(0, slash));
  if (!parsed) return false;
  const std::uint32_t address = *parsed;
  std::uint32_t length = 0;
  const char* digits = cidr.data() + slash + 1;
  const char* end = cidr.data() + cidr.size();
  const auto [next, ec] = std::from_chars(digits, end, length);
  // The prefix must be digits and nothing else, so "/", "/16x" and "/ 16" are refused.
  if (ec != std::errc() || next == digits || next != end) return false;
  if (length > 32) return false;
  if ((address & 0xFFFF0000u) == Ipv4Address(169, 254, 0, 0)) return length >= 16;
  if ((address & 0xFFFFFF00u) == Ipv4Address(198, 51, 100, 0)) return length >= 24;
  return false;
}

// A per-process sequence for namespace names. fetch_add keeps the numbers unique across threads.
std::atomic<int> g_pair_counter{0};

// Namespaces of ours whose test program is gone without cleaning up (killed outright).
// Our own pid counts only on the first sweep, before we made any: then it can only be a
// dead predecessor's.
void RemoveStaleNamespaces(bool include_own_pid) {
  // Without /run/netns there is nothing to sweep.
  DIR* folder = ::opendir("/run/netns");
  if (folder == nullptr) return;
  std::vector<std::string> stale;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.rfind("trs-", 0) != 0) continue;
    int pid = 0;
    const auto [next, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), pid);
    // Only names of the form "trs-<pid>-..." count. For example, "trs-4242-3-h" gives pid 4242.
    if (ec != std::errc() || next == name.data() + 4 || *next != '-' || pid <= 0) continue;
    // ESRCH means no process has that pid. EPERM means one exists under another user, so its
    // namespaces are kept.
    const bool gone = pid == self ? include_own_pid : (::kill(pid, 0) != 0 && errno == ESRCH);
    if (gone) stale.push_back(name);
  }
  ::closedir(folder);
  // Names are collected first and deleted after closedir, so the directory is not changed while it
  // is being read. Failures are ignored.
  for (const auto& name : stale) RunProgram({"ip", "netns", "del", name}, nullptr, kIpLimit);
}

}  // namespace

// ---------------------------------------------------------------------------------------

bool IsRoot() { return ::geteuid() == 0; }

std::string NewNamespaceStem() {
  static std::atomic<bool> swept_once{false};
  // exchange returns false to the first caller only, so exactly one call sweeps our own pid.
  RemoveStaleNamespaces(!swept_once.exchange(true));
  InstallSafetyNet();
  // For example, pid 4242 on its third call gives "trs-4242-2".
  return "trs-" + std::to_string(::getpid()) + "-" + std::to_string(g_pair_counter.fetch_add(1));
}

int GuardNamespaces(const std::string& first, const std::string& second) {
  // The net is installed before the slot is armed, so an armed slot is always covered.
  InstallSafetyNet();
  return ArmNamespaces(first, second);
}

void ReleaseNamespaces(int guard) { DisarmNamespaces(guard); }

bool RunProgram(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds limit) {
  if (output != nullptr) output->clear();
  if (argv.empty()) return false;
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of any other program spawned at the same time; this child gets
  // the write end only through dup2.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (output != nullptr) *output = platform::posix::CallFailed("pipe2", errno);
    return false;
  }
  std::string error;
  const pid_t pid = Spawn(argv, nullptr, pipe_fds[1], &error);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    if (output != nullptr) *output = error;
    return false;
  }
  // A full table gives -1: the child is then not covered, and DisarmChild(-1) does nothing.
  const int slot = ArmChild(pid);
  const int pidfd = platform::posix::OpenPidFd(pid);

  const auto deadline = Clock::now() + limit;
  std::string text;
  bool finished_output = false;
  // Reading goes on until end of file, even past kMaxCapturedOutput, so the child never blocks on
  // a full pipe. The size is checked before each append, so text can end up to 4095 bytes over the
  // limit.
  while (!finished_output) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd entry{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error stops reading with finished_output false, and the child is then
    // killed.
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      if (text.size() < kMaxCapturedOutput) text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      finished_output = true;
    }
  }
  ::close(pipe_fds[0]);

  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  // End of file only means every copy of the write end is closed. The program may still run, so it
  // gets the rest of the deadline to end.
  const bool ended = finished_output && ChildEnded(pid, pidfd, std::max(left, milliseconds{0}));
  if (!ended) {
    ::kill(pid, SIGKILL);
    text += "\n[killed: no end within " + std::to_string(limit.count()) + " ms]";
  }
  // The child is reaped whether it ended or was killed, so none is left as a zombie.
  const int status = ReapChild(pid);
  // The child is disarmed only after reaping. Until then its pid cannot be reused, so the
  // handler's kill always reaches our own child.
  DisarmChild(slot);
  if (pidfd >= 0) ::close(pidfd);
  if (output != nullptr) *output = text;
  // False on timeout, on a non-zero exit and on death by a signal (a negative status).
  return ended && status == 0;
}

// ---------------------------------------------------------------------------------------
// NamespacePair

NamespacePair::NamespacePair(Cable cable) : cable_(cable) {
  // Without root, Make never runs: slot_ stays -1, and Remove only resets descriptors.
  if (!IsRoot()) {
    error_ = "network namespaces need root";
    return;
  }
  ok_ = Make();
  // Deletes whatever part of the pair was made. ok_ stays false, so EnterHost, RunInInstrument and
  // the Add methods refuse to act.
  if (!ok_) Remove();
}

NamespacePair::~NamespacePair() {
  // The calling thread returns to its own namespace before the pair's descriptors are closed and
  // its namespaces are deleted.
  LeaveHost();
  Remove();
}

std::uint32_t NamespacePair::hostAddress() const {
  return cable_ == Cable::kDirect ? Ipv4Address(169, 254, 10, 1) : Ipv4Address(198, 51, 100, 1);
}

std::uint32_t NamespacePair::instrumentAddress() const {
  return cable_ == Cable::kDirect ? Ipv4Address(169, 254, 10, 2) : Ipv4Address(198, 51, 100, 2);
}

std::uint32_t NamespacePair::netmask() const { return cable_ == Cable::kDirect ? 0xFFFF0000u : 0xFFFFFF00u; }

std::uint32_t NamespacePair::broadcastAddress() const { return hostAddress() | ~netmask(); }

bool NamespacePair::Make() {
  const std::string stem = NewNamespaceStem();
  // n is the counter after the last '-', e.g. "7" from "trs-4242-7", giving "trs7h" and "trs7i".
  // The veth is made inside the namespaces, so these short names need no pid.
  const std::string n = stem.substr(stem.rfind('-') + 1);
  host_ns_ = stem + "-h";
  instrument_ns_ = stem + "-i";
  host_if_ = "trs" + n + "h";
  instrument_if_ = "trs" + n + "i";
  // Armed before anything exists, so that an interruption half-way still cleans up.
  slot_ = ArmNamespaces(host_ns_, instrument_ns_);
  if (slot_ < 0) {
    error_ = "too many namespace pairs alive at once";
    return false;
  }

  // Matches netmask(): 16 bits for kDirect, 24 for kNetwork.
  const int prefix = cable_ == Cable::kDirect ? 16 : 24;
  const std::string host_cidr = DottedText(hostAddress()) + "/" + std::to_string(prefix);
  const std::string instrument_cidr = DottedText(instrumentAddress()) + "/" + std::to_string(prefix);
  // The order matters: each namespace exists before a command runs in it, the veth is made in the
  // host with its peer placed straight into the instrument, "broadcast +" derives the broadcast
  // address from the prefix, and links go up last.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", host_ns_},
      {"ip", "netns", "add", instrument_ns_},
      {"ip", "-n", host_ns_, "link", "set", "lo", "up"},
      {"ip", "-n", instrument_ns_, "link", "set", "lo", "up"},
      {"ip", "-n", host_ns_, "link", "add", host_if_, "type", "veth", "peer", "name", instrument_if_, "netns",
       instrument_ns_},
      {"ip", "-n", host_ns_, "addr", "add", host_cidr, "broadcast", "+", "dev", host_if_},
      {"ip", "-n", instrument_ns_, "addr", "add", instrument_cidr, "broadcast", "+", "dev", instrument_if_},
      {"ip", "-n", host_ns_, "link", "set", host_if_, "up"},
      {"ip", "-n", instrument_ns_, "link", "set", instrument_if_, "up"},
  };
  for (const auto& step : steps) {
    std::string output;
    // The first failing step ends Make. error_ names the command and its output, and the
    // constructor's Remove deletes what was made.
    if (!RunProgram(step, &output, kIpLimit)) {
      std::string command;
      for (const auto& word : step) command += (command.empty() ? "" : " ") + word;
      error_ = command + " failed: " + output;
      return false;
    }
  }

  // These descriptors are what setns takes in EnterHost and RunInInstrument.
  host_ns_fd_ = ::open(("/run/netns/" + host_ns_).c_str(), O_RDONLY | O_CLOEXEC);
  instrument_ns_fd_ = ::open(("/run/netns/" + instrument_ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (host_ns_fd_ < 0 || instrument_ns_fd_ < 0) {
    error_ = platform::posix::CallFailed("open /run/netns", errno);
    return false;
  }
  return true;
}

// Can run more than once: the descriptors become -1 and slot_ -1, so the constructor's failure
// path followed by the destructor does no harm.
void NamespacePair::Remove() {
  // Our descriptors would keep the namespaces (and so the veth pair) alive.
  if (host_ns_fd_ >= 0) ::close(host_ns_fd_);
  if (instrument_ns_fd_ >= 0) ::close(instrument_ns_fd_);
  host_ns_fd_ = instrument_ns_fd_ = -1;
  // slot_ below 0 means no namespace was ever added, whether because root was missing or because
  // the table was full.
  if (slot_ < 0) return;
  for (const std::string* name : {&instrument_ns_, &host_ns_}) {
    const std::string path = "/run/netns/" + *name;
    // Only namespaces whose file exists are deleted.
    if (::access(path.c_str(), F_OK) != 0) continue;  // never made
    if (!RunProgram({"ip", "netns", "del", *name}, nullptr, kIpLimit)) {
      // What `ip netns del` does, in case the tool itself failed.
      ::umount2(path.c_str(), MNT_DETACH);
      ::unlink(path.c_str());
    }
  }
  // Disarmed only after both are gone, so an interruption in the middle is still cleaned up.
  DisarmNamespaces(slot_);
  slot_ = -1;
}

bool NamespacePair::EnterHost() {
  if (!ok_) return false;
  // The saved descriptor comes from the first call only, so a second EnterHost still returns to
  // the original namespace. The thread-self path is used because setns moves only the calling
  // thread.
  if (saved_ns_fd_ < 0) {
    saved_ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ns_fd_ < 0) return false;
  }
  return ::setns(host_ns_fd_, CLONE_NEWNET) == 0;
}

void NamespacePair::LeaveHost() {
  // Does nothing unless EnterHost saved a namespace; the result of setns is not checked.
  if (saved_ns_fd_ < 0) return;
  ::setns(saved_ns_fd_, CLONE_NEWNET);
  ::close(saved_ns_fd_);
  saved_ns_fd_ = -1;
}

bool NamespacePair::RunInInstrument(const std::function<void()>& fn) {
  if (!ok_) return false;
  bool entered = false;
  // A thread of its own: its namespace dies with it, the caller's stays as it was.
  std::thread worker([&] {
    // entered is written by the worker and read only after join, so the two threads never touch it
    // at once.
    entered = ::setns(instrument_ns_fd_, CLONE_NEWNET) == 0;
    if (entered) fn();
  });
  worker.join();
  return entered;
}

bool NamespacePair::AddInstrumentAddress(const std::string& cidr) {
  // The address is checked against the two allowed ranges before `ip` runs, so no other range is
  // ever configured.
  if (!ok_ || !AllowedCidr(cidr)) return false;
  return RunProgram({"ip", "-n", instrument_ns_, "addr", "add", cidr, "broadcast", "+", "dev", instrument_if_},
                    nullptr, kIpLimit);
}

bool NamespacePair::AddHostAddress(const std::string& cidr) {
  if (!ok_ || !AllowedCidr(cidr)) return false;
  return RunProgram({"ip", "-n", host_ns_, "addr", "add", cidr, "broadcast", "+", "dev", host_if_}, nullptr,
                    kIpLimit);
}

// ---------------------------------------------------------------------------------------
// Process

Process::Process(const std::string& netns, const std::string& path, const std::vector<std::string>& args,
                 const Environment& env) {
  // Never in the machine's own namespace: a program under test may broadcast.
  if (netns.empty()) {
    // pid_ stays -1, so started() is false and Stop returns kNotStarted.
    error_ = "no network namespace given";
    return;
  }
  InstallSafetyNet();
  dir_ = MakePrivateDir("tressel-process");
  if (dir_.empty()) {
    error_ = platform::posix::CallFailed("mkdtemp", errno);
    return;
  }
  output_path_ = dir_ / "output.txt";
  // Opened here and closed once the spawn is done; the program keeps its own copies on fds 1 and
  // 2, both writing to this one file.
  const int output_fd = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
  if (output_fd < 0) {
    error_ = platform::posix::CallFailed("open " + output_path_.string(), errno);
    return;
  }
  // `ip netns exec` switches namespace before running path, so the program itself never sees the
  // host's network.
  std::vector<std::string> argv = {"ip", "netns", "exec", netns, path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment = MergedEnvironment(env);
  // `ip netns exec` switches namespace and then execs the program: the pid is the program's.
  const pid_t pid = Spawn(argv, &environment, output_fd, &error_);
  ::close(output_fd);
  // Spawn has already set error_; pid_ stays -1.
  if (pid < 0) return;
  pid_ = pid;
  slot_ = ArmChild(pid);
  // With no pidfd (-1), ChildEnded falls back to looking every 10 ms.
  pidfd_ = platform::posix::OpenPidFd(pid);
}

Process::~Process() {
  // Stop reaps the child first; then the pidfd is closed and the folder is removed along with the
  // output file.
  Stop();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string Process::Output() const {
  // Reads the whole file on each call; a Process that never got its folder returns an empty
  // string.
  if (output_path_.empty()) return {};
  return ReadFile(output_path_);
}

bool Process::WaitExited(std::chrono::milliseconds limit) const {
  // True when the program never started or has already been reaped. Otherwise it checks without
  // reaping.
  if (pid_ <= 0 || status_.has_value()) return true;
  return ChildEnded(pid_, pidfd_, limit);
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto written = [&] { return Output().find(text) != std::string::npos; };
  // A program that has ended writes nothing more.
  testwait::WaitUntil([&] { return written() || WaitExited(milliseconds{0}); }, limit);
  return written();
}

bool Process::Reap(bool block) {
  // Returns true once there is nothing left to reap. Without block, it returns false while the
  // program runs.
  if (pid_ <= 0 || status_.has_value()) return true;
  if (!block && !ChildEnded(pid_, pidfd_, milliseconds{0})) return false;
  status_ = ReapChild(pid_);
  DisarmChild(slot_);
  slot_ = -1;
  return true;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  return !Reap(false);
}

std::optional<int> Process::WaitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  // ChildEnded does not reap, so Reap(true) then takes the status of a child that has already
  // ended and does not wait.
  if (!status_.has_value() && !ChildEnded(pid_, pidfd_, limit)) return std::nullopt;
  Reap(true);
  return status_;
}

int Process::Stop() {
  if (pid_ <= 0) return kNotStarted;
  // Stop can be called again and returns the stored status, e.g. from the destructor after an
  // explicit Stop.
  if (status_.has_value()) return *status_;
  // Not reaped yet, so the pid is still ours even if the program has ended.
  ::kill(pid_, SIGTERM);
  // If 5000 ms pass after SIGTERM, SIGKILL follows. For example, a program that SIGTERM ends gives
  // -15, and one that handles it and exits cleanly gives 0.
  if (!ChildEnded(pid_, pidfd_, kTermGrace)) ::kill(pid_, SIGKILL);
  Reap(true);
  return *status_;
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<Process> StartSimulatorAt(const NamespacePair& pair, const std::string& sim_path,
                                          const std::vector<std::string>& args, const Environment& env,
                                          std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Process> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  if (!pair.ok()) return fail("the namespace pair is not usable: " + pair.error());
  auto process = std::make_unique<Process>(pair.instrumentNamespace(), sim_path, args, env);
  if (!process->started()) return fail("ardo-sim did not start: " + process->error());
  // WaitForOutput returns at once when the simulator exits, so the status that Stop reports is
  // then its own exit status.
  if (!process->WaitForOutput("ardo-sim: ready", testing_limits::kProcess)) {
    const int status = process->Stop();
    return fail("ardo-sim was not ready within " + std::to_string(testing_limits::kProcess.count()) +
                " ms (status " + std::to_string(status) + "); its output:\n" + process->Output());
  }
  return process;
}

// ---------------------------------------------------------------------------------------

TempDir::TempDir() : path_(MakePrivateDir("tressel-test")) {}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, since setenv may invalidate the pointer that getenv
  // returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value.has_value()) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was absent before the scope is unset again, not set to an empty value.
  if (old_.has_value()) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testnet
