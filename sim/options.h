#pragma once
// The simulator's command line: who the instrument is, what it serves, and how it fails.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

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

  bool register_identity = false;
  bool register_only = false;
  std::optional<std::filesystem::path> stats_file;
  bool verbose = false;
  std::uint32_t io_timeout_ms = 5000;

  Faults faults;
};

struct CommandLineOutcome {
  bool run = false;  // false: exit with exit_code (help printed, or an error)
  int exit_code = 0;
};

// Parses the command line into *options. Help goes to out, errors to err (exit code 2).
CommandLineOutcome ParseCommandLine(int argc, const char* const* argv, SimOptions* options,
                                    std::ostream& out, std::ostream& err);

// "4096", "64K", "511M", "1G" (K, M, G are powers of 1024).
std::optional<std::uint64_t> ParseByteSize(std::string_view text);
// Strict dotted quad to a host-order address.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);
std::string FormatIpv4(std::uint32_t address);

}  // namespace ardo_sim
