/*
 * Reads the link /proc/self/exe; a failed read, an empty result or a relative result gives
 * nullopt.
 */
#include "platform/process.h"

#include <system_error>

namespace platform {

std::optional<std::filesystem::path> ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace platform
