#pragma once
// After the download, the archive is opened read-only and checked — its central directory
// and every entry's size and CRC-32, each entry inflated with zlib — so that a damaged
// archive is reported as damaged and never passes for a good one. The file itself is only
// ever read. One reader for every build (Debian has no libzip for mingw-w64), so the same
// damage gives the same words on Linux and on Windows.
//
// The check is bounded: a small archive of highly compressible entries (or of many
// directory entries that share one compressed block) could otherwise keep it busy for
// hours. It examines at most a fixed allowance plus a multiple of the archive's own size
// in expanded entry data, and runs at most a given time; when it stops early it says
// "not fully checked: ..." rather than calling the archive damaged, because nothing wrong
// was found. A cancel flag ends it between two blocks.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/clock.h"

namespace tool {

enum class ArchiveState {
  kIntact,           // every entry was read whole and matched its size and CRC-32
  kDamaged,          // something is wrong with it (problem says what)
  kNotFullyChecked,  // nothing wrong so far, but a limit stopped the check (problem says which)
  kCancelled,        // the cancel flag stopped the check
  kUnreadable,       // the file itself could not be read (problem gives the system's reason)
};

struct ArchiveCheckLimits {
  // Expanded bytes examined at most: baseBytes plus bytesPerArchiveByte for each byte of
  // the archive file. Log text compresses tenfold or so, rarely beyond a hundredfold;
  // deflate cannot exceed about 1032 to 1, so only crafted archives reach the bound.
  std::uint64_t baseBytes = std::uint64_t{1} << 30;
  std::uint64_t bytesPerArchiveByte = 256;
  // Wall time at most; inflating proceeds at hundreds of MB/s, so a whole real archive
  // of the largest size the link carries (512 MiB) is checked well within it.
  std::uint32_t timeMs = 60'000;
};

struct ArchiveCheckOptions {
  ArchiveCheckLimits limits;
  const std::atomic<bool>* cancel = nullptr;  // read between blocks of 64 KiB
  platform::Clock* clock = nullptr;           // platform::SystemClock() when none
};

struct ArchiveCheck {
  ArchiveState state = ArchiveState::kDamaged;
  bool intact = false;         // state == kIntact
  std::uint64_t entries = 0;   // files in the archive (when intact)
  std::uint64_t bytes = 0;     // size of the archive file
  std::uint64_t examined = 0;  // expanded entry bytes read so far
  std::string problem;         // why it is not intact, in plain words
};

ArchiveCheck CheckArchive(const std::filesystem::path& path, const ArchiveCheckOptions& options);
inline ArchiveCheck CheckArchive(const std::filesystem::path& archive) {
  return CheckArchive(archive, ArchiveCheckOptions());
}

}  // namespace tool
