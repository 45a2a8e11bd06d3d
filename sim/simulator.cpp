/*
 * Sets up and runs the simulated instrument. Start picks the reported address and can register it
 * in the settings key. It then builds, in order, the login table, the state and log folders, the
 * log store, the archive, the instrument and the UDP and TCP servers, each later object holding a
 * reference to an earlier one. Run serves both servers until the stop flag is set, and the
 * destructor tears them down in reverse order. Any failing step ends Start with false and a
 * reason, and whatever was already built is left to the destructor.
 */
#include "sim/simulator.h"

#include <system_error>
#include <thread>

#include "link/wire/dotted_address.h"
#include "link/wire/ii_codec.h"
#include "link/wire/login_table.h"
#include "link/wire/zu_codec.h"
#include "platform/adapters.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "sim/registration.h"

namespace ardo_sim {
namespace fs = std::filesystem;
namespace {

// Parallel lists: masks[i] belongs to addresses[i]. first stays 0 when no adapter is outside
// loopback.
struct AdapterAddresses {
  std::vector<std::uint32_t> addresses;
  std::vector<std::uint32_t> masks;
  std::uint32_t first = 0;  // first non-loopback
};

AdapterAddresses ReadAdapters() {
  AdapterAddresses out;
  const auto adapters = platform::ListAdapters();
  if (!adapters) return out;
  for (const platform::AdapterRecord& record : *adapters) {
    const auto address = ilink::ParseStrictDottedAddress(record.address);
    // Adapters whose address is unparsable or zero are left out. A mask that cannot be parsed
    // counts as all ones, matching only its own address.
    if (!address || *address == 0) continue;
    out.addresses.push_back(*address);
    out.masks.push_back(ilink::ParseStrictDottedAddress(record.mask).value_or(0xFFFFFFFFu));
    // An adapter counts as loopback by its type or by a 127.x.x.x address.
    const bool loopback = record.type == platform::kAdapterTypeLoopback || (*address >> 24) == 127;
    if (!loopback && out.first == 0) out.first = *address;
  }
  return out;
}

std::optional<fs::path> MakeTemporaryFolder(std::string* error) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    *error = "no temporary folder: " + ec.message();
    return std::nullopt;
  }
  // Twelve hex digits from six random bytes name the folder. create_directory returns false when
  // the name already exists, so a clash tries again, up to 16 times. A failing random source ends
  // the attempts.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint8_t random[6];
    if (!platform::StrongRandomBytes(random, sizeof random)) break;
    std::string name = "ardo-sim-";
    for (std::uint8_t b : random) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    if (fs::create_directory(base / name, ec)) return base / name;
  }
  *error = "cannot make a temporary state folder in " + base.string();
  return std::nullopt;
}

}  // namespace

// 0 when no usable adapter exists.
std::uint32_t DefaultAddress() { return ReadAdapters().first; }

Simulator::Simulator(SimOptions options)
    : options_(std::move(options)), trace_(options_.verbose), stats_(options_.stats_file) {}

Simulator::~Simulator() {
  // Servers first, then the archive (it joins its builder), then the folders they used.
  tcp_.reset();
  udp_.reset();
  instrument_.reset();
  archive_.reset();
  store_.reset();
  // Only a folder made by MakeTemporaryFolder is removed; a state folder given on the command line
  // stays.
  if (temporary_state_) {
    std::error_code ec;
    fs::remove_all(*temporary_state_, ec);
  }
}

bool Simulator::Start(const std::atomic<bool>& stop, std::string* error) {
  const AdapterAddresses adapters = ReadAdapters();
  // An instrument that shares its network with others reports the address it is bound to.
  const std::uint32_t address = options_.address.value_or(options_.hear_broadcasts ? options_.bind_address
                                                                                   : adapters.first);

  if (options_.register_identity) {
    if (!RegisterInstrument(options_.identity, address, error)) return false;
    trace_.Request("registered " + options_.identity.name + " at " + ilink::DottedText(address));
    // Register-only stops here, before any folder, socket or log is made.
    if (options_.register_only) return true;
  }

  InstrumentConfig config;
  config.identity = options_.identity;
  config.software_version = options_.software_version;
  config.console_version = options_.console_version;
  std::string table_error;
  // An explicit login table file takes precedence; otherwise the default loader is used.
  const auto table = options_.login_table ? ilink::LoadLoginTableFrom(*options_.login_table, &table_error)
                                          : ilink::LoadLoginTable(&table_error);
  if (!table) {
    *error = "login table: " + table_error;
    return false;
  }
  config.login_table = *table;

  std::error_code ec;
  fs::path state;
  if (options_.state_dir) {
    state = *options_.state_dir;
    fs::create_directories(state, ec);
    if (ec) {
      *error = state.string() + ": " + ec.message();
      return false;
    }
  } else {
    // Without a state folder, state lives in a fresh temporary folder that the destructor deletes,
    // so nothing is remembered between runs.
    const auto made = MakeTemporaryFolder(error);
    if (!made) return false;
    temporary_state_ = *made;
    state = *made;
  }
  const fs::path logs = options_.logs_dir.value_or(state / "logs");
  fs::create_directories(logs, ec);
  if (ec) {
    *error = logs.string() + ": " + ec.message();
    return false;
  }
  // Sample logs are written before the store loads. CreateSampleLogs watches the same stop flag,
  // so a stop during this slow step ends Start with false.
  if (options_.sample_logs > 0 && !CreateSampleLogs(logs, options_.identity.name, options_.sample_logs,
                                                    options_.sample_log_size, stop, error)) {
    *error = "sample logs: " + *error;
    return false;
  }
  // uploaded.txt stays in the state folder even when the logs live elsewhere.
  store_ = std::make_unique<LogStore>(logs, state / "uploaded.txt");
  if (!store_->Load(error)) return false;
  stats_.Set("uploaded_logs", std::to_string(store_->UploadedCount()));

  ArchiveSettings settings;
  settings.archive_path = state / "archive.zip";
  settings.blob_bytes = options_.archive_bytes;
  settings.served_file = options_.archive_file;
  settings.prepare_ms = options_.prepare_ms;
  settings.prepare_polls = options_.prepare_polls;
  // The archive holds a reference to *store_ and the instrument one to *archive_, which is why the
  // destructor resets them in the opposite order.
  archive_ = std::make_unique<LogArchive>(*store_, settings);
  instrument_ = std::make_unique<Instrument>(config, options_.faults, *archive_, stats_, trace_);

  platform::SocketLibraryVersion version;
  if (!platform::StartSocketLibrary(&version)) {
    *error = "the socket library cannot be started";
    return false;
  }
  DiscoveryConfig discovery;
  discovery.identity = options_.identity;
  discovery.address = address;
  discovery.probe_ignores_host = options_.probe_ignores_host;
  if (options_.hear_broadcasts) {
    // Sharing the network with other instruments, it answers only to its own address and
    // to the broadcasts of its subnet, never to a sibling's address. The adapter list
    // names one address per adapter, which need not be this one: the subnet is that of
    // the adapter whose network holds the bound address.
    std::vector<std::uint32_t> own, own_mask;
    for (std::size_t i = 0; i < adapters.addresses.size(); ++i) {
      const std::uint32_t mask = adapters.masks[i];
      // An adapter whose masked address equals the masked bound address adds the bound address
      // with that adapter's mask. An adapter on another network adds nothing.
      if ((adapters.addresses[i] & mask) != (options_.bind_address & mask)) continue;
      own.push_back(options_.bind_address);
      own_mask.push_back(mask);
    }
    discovery.accepted_destinations = AcceptedDestinations(address, own, own_mask);
  } else {
    discovery.accepted_destinations = AcceptedDestinations(address, adapters.addresses, adapters.masks);
  }
  udp_ = std::make_unique<UdpServer>(discovery, options_.bind_address, ilink::zu::kPort, options_.faults,
                                     stats_, trace_, options_.hear_broadcasts);
  if (!udp_->Open(error)) return false;
  ConnectionLimits limits;
  limits.io_timeout_ms = options_.io_timeout_ms;
  tcp_ = std::make_unique<TcpServer>(options_.bind_address, ilink::ii::kPort, *instrument_, options_.faults,
                                     stats_, trace_, limits);
  if (!tcp_->Open(error)) return false;
  // A stats file that cannot be written is only reported; the simulator still starts.
  if (!stats_.Flush()) trace_.Problem("cannot write " + options_.stats_file->string());
  trace_.Request("instrument " + options_.identity.name + " (" + options_.identity.host_name + ") at " +
                 ilink::DottedText(address) + ", logs in " + logs.string() + ", state in " + state.string());
  return true;
}

void Simulator::Run(const std::atomic<bool>& stop) {
  trace_.Announce("ready");
  // UDP discovery runs on its own thread and TCP on the caller's. Both watch stop, and the join
  // waits for UDP after TCP returns.
  std::thread udp_thread([this, &stop] { udp_->Run(stop); });
  tcp_->Run(stop);
  udp_thread.join();
  trace_.Request("stopped");
}

}  // namespace ardo_sim
