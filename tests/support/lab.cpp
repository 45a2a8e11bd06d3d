/*
 * Builds and removes a lab of network namespaces with the ip tool: a host namespace holding a
 * bridge, one namespace per instrument joined to it by a veth, and an ardo-sim in each. The
 * constructor checks LabShortfall and names everything, then Make runs its ip batches and starts
 * the simulators, all within one deadline. Remove undoes whatever exists, both after a failed Make
 * and from the destructor. EnterHost and LeaveHost move the calling thread into the host namespace
 * and back through kept descriptors.
 */
#include "tests/support/lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "link/wire/dotted_address.h"
#include "tests/support/test_limits.h"

namespace testnet {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One `ip` call (a batch of many commands) may take this long at most.
constexpr milliseconds kIpLimit{20000};

std::uint32_t InstrumentAddress(int k) {
  return ilink::Ipv4Address(198, 51, 100, static_cast<std::uint8_t>(k + 1));
}

// Clamped at zero, so a deadline already passed gives a zero limit rather than a negative one.
milliseconds Left(Clock::time_point deadline) {
  return std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// The leading integer of a file such as a /proc/sys entry; nothing when the file cannot be opened
// or does not start with a number.
std::optional<long long> ReadNumber(const std::string& path) {
  std::ifstream in(path);
  long long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// Runs `ip [-n ns] -batch file` over the given commands, one a line.
bool IpBatch(const std::filesystem::path& file, const std::string& ns, const std::vector<std::string>& commands,
             Clock::time_point deadline, std::string* error) {
  {
    std::ofstream out(file, std::ios::trunc);
    for (const auto& command : commands) out << command << '\n';
    if (!out) {
      *error = "cannot write " + file.string();
      return false;
    }
  }
  std::vector<std::string> argv = {"ip"};
  if (!ns.empty()) argv.insert(argv.end(), {"-n", ns});
  argv.insert(argv.end(), {"-batch", file.string()});
  std::string output;
  // Bounded by kIpLimit or by what is left of the deadline, whichever is shorter; on failure the
  // error names the namespace, the first command and ip's output.
  if (RunProgram(argv, &output, std::min(kIpLimit, Left(deadline)))) return true;
  *error = "ip " + (ns.empty() ? std::string() : "-n " + ns + " ") + "-batch failed (" + commands.front() +
           " ...): " + output;
  return false;
}

}  // namespace

std::string LabShortfall(int instruments) {
  if (!IsRoot()) return "needs root to make network namespaces";
  if (instruments < 1 || instruments > Lab::kMaxInstruments) {
    return "a lab holds 1 to " + std::to_string(Lab::kMaxInstruments) + " instruments";
  }
  // Scaled from the kernel's defaults, which fit about 32 namespaces that talk to each
  // other over one bridge: the neighbour tables grow with the square of the namespaces,
  // the backlog and the inotify instances with their number.
  const long long n = instruments;
  struct Limit {
    const char* name;
    const char* path;
    long long needed;
  };
  // For 50 instruments: gc_thresh2 needs 1250, gc_thresh3 2500, netdev_max_backlog 1500 and
  // max_user_instances 200.
  const Limit limits[] = {
      {"net.ipv4.neigh.default.gc_thresh2", "/proc/sys/net/ipv4/neigh/default/gc_thresh2", n * n / 2},
      {"net.ipv4.neigh.default.gc_thresh3", "/proc/sys/net/ipv4/neigh/default/gc_thresh3", n * n},
      {"net.ipv6.neigh.default.gc_thresh2", "/proc/sys/net/ipv6/neigh/default/gc_thresh2", n * n / 2},
      {"net.ipv6.neigh.default.gc_thresh3", "/proc/sys/net/ipv6/neigh/default/gc_thresh3", n * n},
      {"net.core.netdev_max_backlog", "/proc/sys/net/core/netdev_max_backlog", 30 * n},
      {"fs.inotify.max_user_instances", "/proc/sys/fs/inotify/max_user_instances", 4 * n},
  };
  std::string low;
  // Every limit is checked, and each one that falls short is joined with "; ", so a single skip
  // message names every setting to raise.
  for (const Limit& limit : limits) {
    const std::optional<long long> value = ReadNumber(limit.path);
    if (!value) {
      low += std::string(low.empty() ? "" : "; ") + limit.name + " cannot be read";
    } else if (*value < limit.needed) {
      low += std::string(low.empty() ? "" : "; ") + limit.name + " is " + std::to_string(*value) + ", needs " +
             std::to_string(limit.needed);
    }
  }
  if (low.empty()) return {};
  return "the kernel's limits are too low for a lab of " + std::to_string(instruments) +
         " namespaces on one bridge: " + low + " (raise them with sysctl -w)";
}

Lab::Lab(int instruments, const std::string& sim_path, const SimArgs& extra, std::chrono::milliseconds limit) {
  error_ = LabShortfall(instruments);
  if (!error_.empty()) return;
  if (dir_.path().empty()) {
    error_ = "cannot make the lab's temporary folder";
    return;
  }
  // Every name shares one stem: the host is <stem>-h and instrument k is <stem>-k. Make relies on
  // instruments_ being filled here.
  const std::string stem = NewNamespaceStem();
  host_ns_ = stem + "-h";
  instruments_.resize(static_cast<std::size_t>(instruments));
  for (int k = 1; k <= instruments; ++k) {
    LabInstrument& item = instrument(k);
    item.number = k;
    item.name = "QX" + std::to_string(k);
    item.hostName = "qx" + std::to_string(k) + "-lab";
    item.ns = stem + "-" + std::to_string(k);
    item.address = InstrumentAddress(k);
    item.state = dir_.path() / item.name;
  }
  // All of Make shares one deadline, now plus limit.
  ok_ = Make(sim_path, extra, Clock::now() + limit);
  if (!ok_) Remove();
}

Lab::~Lab() {
  // The thread leaves the host namespace before Remove deletes it.
  LeaveHost();
  Remove();
}

std::uint32_t Lab::hostAddress() const { return ilink::Ipv4Address(198, 51, 100, 1); }

std::uint32_t Lab::broadcastAddress() const { return hostAddress() | ~netmask(); }

bool Lab::Make(const std::string& sim_path, const SimArgs& extra, Clock::time_point deadline) {
  // Armed before anything exists, so that an interruption half-way still cleans up.
  std::vector<std::string> names = {host_ns_};
  for (const auto& item : instruments_) names.push_back(item.ns);
  // Two names per guard: 3 instruments give 4 names and 2 guards, while 2 instruments give 3
  // names, so the last guard gets the final name and an empty second.
  for (std::size_t i = 0; i < names.size(); i += 2) {
    const int guard = GuardNamespaces(names[i], i + 1 < names.size() ? names[i + 1] : "");
    if (guard < 0) {
      error_ = "too many namespaces alive at once for the safety net";
      return false;
    }
    guards_.push_back(guard);
  }

  const std::filesystem::path batch = dir_.path() / "ip-batch.txt";
  std::vector<std::string> commands;
  // The namespaces are created from the caller's namespace first, because the veth commands below
  // place their peers in them.
  for (const auto& name : names) commands.push_back("netns add " + name);
  if (!IpBatch(batch, "", commands, deadline, &error_)) return false;

  commands = {"link set lo up", "link add " + bridge_ + " type bridge",
              "addr add " + ilink::DottedText(hostAddress()) + "/24 broadcast + dev " + bridge_,
              "link set " + bridge_ + " up"};
  for (const auto& item : instruments_) {
    const std::string port = "lab" + std::to_string(item.number);
    commands.push_back("link add " + port + " type veth peer name eth0 netns " + item.ns);
    commands.push_back("link set " + port + " master " + bridge_ + " up");
  }
  // In the host namespace, each lab<k> end joins the bridge while its peer moves into instrument
  // k's namespace as eth0; "broadcast +" lets ip derive the broadcast from the /24.
  if (!IpBatch(batch, host_ns_, commands, deadline, &error_)) return false;

  for (const auto& item : instruments_) {
    commands = {"link set lo up", "addr add " + ilink::DottedText(item.address) + "/24 broadcast + dev eth0",
                "link set eth0 up"};
    if (!IpBatch(batch, item.ns, commands, deadline, &error_)) return false;
  }

  // Kept open for EnterHost's setns.
  host_ns_fd_ = ::open(("/run/netns/" + host_ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (host_ns_fd_ < 0) {
    error_ = "cannot open the lab's host namespace";
    return false;
  }

  // Every simulator starts first, then each is waited for: they get ready side by side.
  for (auto& item : instruments_) {
    std::error_code ec;
    std::filesystem::create_directories(item.state, ec);
    std::vector<std::string> args = {"--name",      item.name, "--host-name",
                                     item.hostName, "--state", item.state.string()};
    if (extra) {
      const std::vector<std::string> more = extra(item.number);
      args.insert(args.end(), more.begin(), more.end());
    }
    item.sim = std::make_unique<Process>(item.ns, sim_path, args);
    if (!item.sim->started()) {
      error_ = "ardo-sim for " + item.name + " did not start: " + item.sim->error();
      return false;
    }
  }
  for (auto& item : instruments_) {
    // Each wait gets at most kProcess and never runs past the shared deadline, so a slow simulator
    // shortens the time left for the rest.
    const milliseconds left = std::min(Left(deadline), milliseconds{testing_limits::kProcess});
    if (!item.sim->WaitForOutput("ardo-sim: ready", left)) {
      error_ = "ardo-sim for " + item.name + " was not ready in time; its output:\n" + item.sim->Output();
      return false;
    }
  }
  return true;
}

void Lab::Remove() {
  // A signal to each first, so that they end side by side, then each is reaped.
  for (auto& item : instruments_) {
    if (item.sim && item.sim->running()) ::kill(item.sim->pid(), SIGTERM);
  }
  for (auto& item : instruments_) {
    if (item.sim) item.sim->Stop();
  }
  if (host_ns_fd_ >= 0) ::close(host_ns_fd_);
  host_ns_fd_ = -1;

  std::vector<std::string> made;
  for (const auto& item : instruments_) {
    // Only namespaces whose /run/netns entry exists are deleted, so a lab that failed half-way
    // removes just what it made.
    if (::access(("/run/netns/" + item.ns).c_str(), F_OK) == 0) made.push_back(item.ns);
  }
  // The host's last: the veths go with the instruments' namespaces.
  if (!host_ns_.empty() && ::access(("/run/netns/" + host_ns_).c_str(), F_OK) == 0) {
    made.push_back(host_ns_);
  }
  if (!made.empty()) {
    std::vector<std::string> commands;
    for (const auto& name : made) commands.push_back("netns del " + name);
    std::string ignored;
    // ip's result is ignored; the loop below handles whatever is left.
    IpBatch(dir_.path() / "ip-batch.txt", "", commands, Clock::now() + kIpLimit, &ignored);
    // What `ip netns del` does, for any the tool left.
    for (const auto& name : made) {
      const std::string path = "/run/netns/" + name;
      if (::access(path.c_str(), F_OK) != 0) continue;
      ::umount2(path.c_str(), MNT_DETACH);
      ::unlink(path.c_str());
    }
  }
  // Guards are released only after the namespaces are gone. Because the descriptor and the guard
  // list are reset, the destructor's Remove after a failed constructor does not close or release
  // them twice.
  for (const int guard : guards_) ReleaseNamespaces(guard);
  guards_.clear();
}

bool Lab::EnterHost() {
  if (!ok_) return false;
  if (saved_ns_fd_ < 0) {
    // Saved only on the first entry, so repeated EnterHost calls still let LeaveHost return the
    // thread to where it began; thread-self is used because setns moves only the calling thread.
    saved_ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ns_fd_ < 0) return false;
  }
  return ::setns(host_ns_fd_, CLONE_NEWNET) == 0;
}

void Lab::LeaveHost() {
  // Nothing to undo when the thread never entered; afterwards the descriptor is reset, so a later
  // EnterHost saves the namespace again.
  if (saved_ns_fd_ < 0) return;
  ::setns(saved_ns_fd_, CLONE_NEWNET);
  ::close(saved_ns_fd_);
  saved_ns_fd_ = -1;
}

}  // namespace testnet
