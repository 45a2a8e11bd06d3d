// The archive check over arbitrary bytes: what the instrument sends is written to a file
// in memory (memfd) and checked as the retrieval checks a download. A clock that never
// moves keeps each run deterministic; a small byte allowance keeps each run short (the
// limit is part of what is under test). Checks, besides memory safety:
// - the file is always readable and never cancelled (no cancel flag is given);
// - intact exactly when the state says so, and a problem is named exactly when not;
// - an intact archive names at least as many entries as a directory entry's fixed part
//   allows, and expands no further than the allowance plus one block;
// - the check only reads: the file holds the same bytes afterwards.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/manual_clock.h"
#include "tool/archive_check.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Small enough that an input of a few kilobytes that expands a thousandfold meets it.
constexpr std::uint64_t kBaseBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kBytesPerArchiveByte = 64;
// The check's unit of inflating: a limit is looked at once per block.
constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;

int MemoryFile() {
  static const int fd = memfd_create("archive", 0);
  if (fd < 0) std::abort();
  return fd;
}

void Put(int fd, const std::uint8_t* data, std::size_t size) {
  Check(ftruncate(fd, 0) == 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    Check(wrote > 0);
    done += static_cast<std::size_t>(wrote);
  }
}

bool Holds(int fd, const std::uint8_t* data, std::size_t size) {
  std::string back(size + 1, '\0');
  const ssize_t got = pread(fd, back.data(), back.size(), 0);
  return got == static_cast<ssize_t>(size) && std::memcmp(back.data(), data, size) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = MemoryFile();
  Put(fd, data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  testclock::ManualClock clock(0);  // never moves: nothing here sleeps or waits
  tool::ArchiveCheckOptions options;
  options.limits.baseBytes = kBaseBytes;
  options.limits.bytesPerArchiveByte = kBytesPerArchiveByte;
  options.clock = &clock;
  const tool::ArchiveCheck check = tool::CheckArchive(path, options);

  Check(check.state != tool::ArchiveState::kUnreadable);
  Check(check.state != tool::ArchiveState::kCancelled);
  Check(check.intact == (check.state == tool::ArchiveState::kIntact));
  Check(check.problem.empty() == check.intact);
  Check(check.bytes == size);
  Check(check.examined <= kBaseBytes + kBytesPerArchiveByte * size + kBlock);
  if (check.intact) {
    // The end record (22 bytes) and a directory entry's fixed part (46) for each entry.
    Check(size >= 22 + 46 * check.entries);
  } else {
    Check(check.entries == 0);
  }
  Check(Holds(fd, data, size));
  return 0;
}
