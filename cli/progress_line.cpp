#include "cli/progress_line.h"

#include <cstdio>

namespace cli {

std::string HumanBytes(std::uint64_t bytes) {
  char text[64];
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

std::string ProgressText(const tool::RetrievalProgress& progress, std::uint32_t downloadMs) {
  char text[128];
  if (progress.phase == tool::RetrievalProgress::Phase::kPreparing) {
    std::snprintf(text, sizeof text, "Preparing the archive... %u s", progress.preparingMs / 1000);
    return text;
  }
  if (progress.phase == tool::RetrievalProgress::Phase::kChecking) {
    return "Received " + HumanBytes(progress.bytes) + "; checking the archive...";
  }
  std::string line = "Received " + HumanBytes(progress.bytes);
  if (downloadMs > 0) {
    const double perSecond = static_cast<double>(progress.bytes) * 1000.0 / downloadMs;
    line += " (" + HumanBytes(static_cast<std::uint64_t>(perSecond)) + "/s)";
  }
  return line;
}

}  // namespace cli
