#pragma once
// The name the archive is saved under: the chosen name with ".zip" in place of its last
// extension, or with ".zip" added when it has none ("logs.txt" -> "logs.zip",
// "logs.tar.gz" -> "logs.tar.zip", "logs" -> "logs.zip").
#include <filesystem>

namespace tool {

std::filesystem::path ArchivePathFor(const std::filesystem::path& chosen);

// The folder that holds a saved archive (what "Open Containing Folder" opens).
std::filesystem::path ContainingFolder(const std::filesystem::path& archive);

}  // namespace tool
