#pragma once
// Packing log files into a real zip archive (deflate) with libzip, as the instrument does
// when the host asks it to prepare one.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/log_store.h"

namespace ardo_sim {

struct ZipResult {
  bool ok = false;
  std::string error;
  std::uint64_t bytes = 0;
  std::size_t entries = 0;
};

// Writes the archive of `logs` (entries named by LogFile::name) to `out`, replacing it
// only once it is complete. No logs give a valid empty archive (22 bytes: libzip writes
// no file for an archive without entries). Setting `cancel` ends the work early.
ZipResult BuildZipArchive(const std::vector<LogFile>& logs, const std::filesystem::path& out,
                          const std::atomic<bool>& cancel);

}  // namespace ardo_sim
