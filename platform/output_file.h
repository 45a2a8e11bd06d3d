#pragma once
// A file being written, with every failure reported with the call's name and the
// system's reason ("write: No space left on device"), so that a short or failed write is
// never mistaken for a complete file; and the step that gives a finished file its name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/native_handle.h"

namespace platform {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();  // closes without reporting; call Close() to learn the outcome

  // Creates a new file that must not exist yet (mode 0644 less the umask). When the name
  // is already taken, *nameTaken (when given) is set, so that a caller that picked the
  // name can pick another; every other failure leaves it false.
  static OutputFile CreateNew(const std::filesystem::path& path, std::string* error, bool* nameTaken = nullptr);

  bool is_open() const { return handle_ >= 0; }
  // Writes every byte or reports why not.
  bool Write(const std::uint8_t* data, std::size_t length, std::string* error);
  // Flushes to the device and closes; false when the data may not all be on disk.
  bool Close(std::string* error);

 private:
  NativeHandle handle_ = kNoHandle;
};

// The form of a file's name that every file call takes, however long the path: on Windows
// the full path with the \\?\ prefix (which lifts the 260-character limit), elsewhere the
// name as given. For the calls only; messages show the name as the user gave it.
std::filesystem::path LongFileName(const std::filesystem::path& path);

// Removes a file (never a folder); false with the reason when it cannot.
bool RemoveFile(const std::filesystem::path& path, std::string* error);

// The longest single name, in the path's own units (bytes on POSIX, UTF-16 units on
// Windows), that the file system holding `folder` takes; 255 when it does not say.
std::size_t MaxNameLength(const std::filesystem::path& folder);

enum class PlaceResult {
  kPlaced,     // `to` is the finished file now
  kNameTaken,  // not replacing was asked for and `to` exists; both files are as they were
  kFailed,     // error says why; `from` is as it was, if it still exists
};

struct Placement {
  PlaceResult result = PlaceResult::kFailed;
  std::string error;  // kFailed: "rename: No such file or directory"
  // kPlaced, but the folder could not be flushed to the device: the new name may not
  // survive a power cut ("fsync: Input/output error").
  std::string warning;
};

// Gives the finished file `from` the name `to` (both in one folder) in one step. With
// `replace`, a file of that name is replaced. Without it, a file of that name is never
// replaced, even one that appears a moment before: the step itself refuses (a
// no-replace rename, or a hard link where the file system has no such rename). Afterwards
// the folder is flushed to the device, so that the new name survives a power cut.
Placement PlaceFile(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

}  // namespace platform
