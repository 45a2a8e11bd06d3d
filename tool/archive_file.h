#pragma once
// The archive's file while it arrives and once it is whole. It is written under a hidden
// temporary name beside the final one, so that the final step is a rename within one
// folder (one file system), and only a whole archive ever has the final name. The final
// step replaces a file of the final name only when that was asked for; otherwise, and
// whenever the name is taken at that moment, the archive keeps a free name beside it
// ("logs-1.zip") rather than being thrown away: it has arrived, and the instrument may
// already count its logs as uploaded.
//
// Every name made here stays within the file system's limit for one name, so any final
// name the file system takes can be saved: the temporary and the free names shorten the
// final name's stem (never inside a character) to make room for what they add.
//
// One thread at a time (the retrieving thread).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/digest.h"
#include "platform/output_file.h"

namespace tool {

// The temporary name for `target`: "." + its name + "." + the 12 hex digits + ".part",
// the name shortened so that the whole takes at most `limit` units.
std::filesystem::path TemporaryNameFor(const std::filesystem::path& target, const std::string& hex12,
                                       std::size_t limit);
// The n-th free name beside `target` (n from 1): "logs-1.zip" for "logs.zip", the stem
// shortened so that the whole takes at most `limit` units.
std::filesystem::path FreeNameFor(const std::filesystem::path& target, unsigned n, std::size_t limit);

// How many free names beside the final one are tried before the archive stays under its
// temporary name (which is then reported).
inline constexpr unsigned kFreeNameAttempts = 999;

class ArchiveFile {
 public:
  explicit ArchiveFile(std::filesystem::path target);
  ~ArchiveFile();  // removes the temporary file unless it was placed
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Creates the temporary file; false with the reason, which names the folder.
  bool Create(std::string* error);
  // Writes the bytes and adds them to the digest, so that the file is never read again
  // for it.
  bool Write(const std::uint8_t* data, std::size_t length, std::string* error);
  // Flushes the bytes to the device and closes the file.
  bool Finish(std::string* error);
  // The SHA-256 of every byte written, as sha256sum prints it, once; nothing when the
  // system's digest failed or it was asked for before.
  std::optional<std::string> Digest();
  // The temporary file, in the form the file calls take (for the archive check).
  const std::filesystem::path& temporaryPath() const { return path_; }
  // Removes the temporary file now (a failed or cancelled retrieval).
  void Discard();

  struct Placed {
    platform::PlaceResult result = platform::PlaceResult::kFailed;
    // kPlaced: the final name, or the free name beside it the archive got instead.
    std::filesystem::path path;
    bool nameTaken = false;  // the final name was taken, so `path` is a free name
    std::string error;       // kFailed: why (the temporary file is removed)
    std::string warning;     // kPlaced, but its name may not survive a power cut
  };
  // Gives the finished file the final name, replacing a file there only with `replace`;
  // when the name is taken, the first free name beside it.
  Placed Place(bool replace);

 private:
  std::filesystem::path target_;  // as the user gave it
  std::filesystem::path folder_;
  std::size_t nameLimit_ = 255;
  std::filesystem::path path_;  // the temporary file (long form); empty once placed or removed
  platform::OutputFile file_;
  platform::Sha256 digest_;
};

// A folder of our own in the system's temporary folder (mode 0700, a random name), for an
// archive that has no folder of its own to wait in while it is checked (--output -).
// Removed with everything in it when the object goes.
class SpoolFolder {
 public:
  SpoolFolder() = default;
  ~SpoolFolder();
  SpoolFolder(const SpoolFolder&) = delete;
  SpoolFolder& operator=(const SpoolFolder&) = delete;

  // False with the reason when no such folder can be made.
  bool Make(std::string* error);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tool
