#pragma once
// Sizes for people, in one unit system wherever tressel-fetch shows one (the live line and
// the final sentence alike): powers of 1000, "812 bytes", "12.3 kB", "45.6 MB", "2.50 GB".
// Exact counts for scripts are in the JSON.
#include <cstdint>
#include <string>

namespace tool {

std::string HumanBytes(std::uint64_t bytes);

}  // namespace tool
