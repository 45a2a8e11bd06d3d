/*
 * Formats a byte count in decimal units: exact bytes below 1000, then kB and MB with one decimal
 * and GB with two, e.g. 12345 gives "12.3 kB".
 */
#include "tool/words/byte_size.h"

#include <cstdio>

namespace tool {

std::string HumanBytes(std::uint64_t bytes) {
  char text[64];
  // The unit is chosen before rounding, so 999990 gives "1000.0 kB".
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else if (bytes < 1000ull * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  }
  return text;
}

}  // namespace tool
