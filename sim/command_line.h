#pragma once
// The simulator's command line, and the value syntaxes it accepts.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "sim/config.h"

namespace ardo_sim {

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
