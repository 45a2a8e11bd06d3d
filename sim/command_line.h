#pragma once
// The simulator's command line, and the value syntaxes it accepts.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "sim/config.h"

namespace ardo_sim {

struct [[nodiscard]] CommandLineOutcome {
  bool run = false;  // false: exit with exit_code (help printed, or an error)
  int exit_code = 0;
};

// Parses the command line into *options. Help goes to out, errors to err (exit code 2).
CommandLineOutcome ParseCommandLine(int argc, const char* const* argv, SimOptions* options, std::ostream& out,
                                    std::ostream& err);

// "4096", "64K", "511M", "1G" (K, M, G are powers of 1024).
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace ardo_sim
