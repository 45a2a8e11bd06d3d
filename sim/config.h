#pragma once
// The simulator's configuration: who the instrument is, what it serves, and how it fails
// (filled from the command line, sim/command_line.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "sim/faults.h"

namespace ardo_sim {

struct Identity {
  std::string name = "QX1";
  std::string host_name = "qx1-lab";
  std::string paired_host;  // empty: no paired host
};

struct SimOptions {
  Identity identity;
  std::optional<std::uint32_t> address;  // reported address; default from the adapters
  std::uint32_t bind_address = 0;        // 0: any
  // With a unicast bind_address: also hear discovery broadcasts, on a second UDP socket on
  // any address that other simulators in the same network may share, and report
  // bind_address unless `address` says otherwise. Several instruments on one network.
  bool hear_broadcasts = false;
  std::string software_version = "4.110.2";
  std::string console_version = "1.5";
  bool probe_ignores_host = false;

  std::optional<std::filesystem::path> login_table;
  std::optional<std::filesystem::path> logs_dir;
  std::uint32_t sample_logs = 0;
  std::optional<std::uint64_t> sample_log_size;
  std::optional<std::filesystem::path> state_dir;
  std::uint32_t prepare_ms = 1500;
  std::optional<std::uint32_t> prepare_polls;
  std::optional<std::uint64_t> archive_bytes;
  std::optional<std::filesystem::path> archive_file;  // served as the archive, as it is

  bool register_identity = false;
  bool register_only = false;
  std::optional<std::filesystem::path> stats_file;
  bool verbose = false;
  std::uint32_t io_timeout_ms = 5000;

  Faults faults;
};

}  // namespace ardo_sim
