/*
 * Builds the one progress line from a retrieval's phase: whole seconds while preparing, the bytes
 * and a checking notice while checking, otherwise the bytes received and, once download time is
 * known, the rate.
 */
#include "cli/progress_line.h"

#include <cstdio>

#include "tool/words/byte_size.h"

namespace cli {

std::string ProgressText(const tool::RetrievalProgress& progress, std::uint32_t downloadMs) {
  char text[128];
  if (progress.phase == tool::RetrievalProgress::Phase::kPreparing) {
    // Seconds are truncated, so 2999 ms shows "2 s".
    std::snprintf(text, sizeof text, "Preparing the archive... %u s", progress.preparingMs / 1000);
    return text;
  }
  if (progress.phase == tool::RetrievalProgress::Phase::kChecking) {
    return "Received " + tool::HumanBytes(progress.bytes) + "; checking the archive...";
  }
  std::string line = "Received " + tool::HumanBytes(progress.bytes);
  // A zero time gives no rate and no division; 2000000 bytes in 500 ms gives 4000000 bytes per
  // second.
  if (downloadMs > 0) {
    const double perSecond = static_cast<double>(progress.bytes) * 1000.0 / downloadMs;
    line += " (" + tool::HumanBytes(static_cast<std::uint64_t>(perSecond)) + "/s)";
  }
  return line;
}

}  // namespace cli
