#pragma once
// After saving, the archive is opened read-only and checked — its central directory and
// every entry's CRC — so that a damaged archive is reported as damaged and never passes
// for a good one. The file itself is left exactly as delivered.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tool {

struct ArchiveCheck {
  bool intact = false;
  std::uint64_t entries = 0;     // files in the archive
  std::uint64_t bytes = 0;       // size of the archive file
  std::string problem;           // why it is damaged, in plain words
};

ArchiveCheck CheckArchive(const std::filesystem::path& archive);

}  // namespace tool
