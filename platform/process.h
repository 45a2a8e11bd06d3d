#pragma once
// Facts about the running program.
#include <filesystem>
#include <optional>

namespace platform {

// Absolute path of the running executable.
std::optional<std::filesystem::path> ExecutablePath();

}  // namespace platform
