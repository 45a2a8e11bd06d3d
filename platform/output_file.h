#pragma once
// A file being written, with every failure reported with the call's name and the
// system's reason ("write: No space left on device"), so that a short or failed write is
// never mistaken for a complete file.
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

  // Creates a new file that must not exist yet (mode 0644 less the umask).
  static OutputFile CreateNew(const std::filesystem::path& path, std::string* error);

  bool is_open() const { return handle_ >= 0; }
  // Writes every byte or reports why not.
  bool Write(const std::uint8_t* data, std::size_t length, std::string* error);
  // Flushes to the device and closes; false when the data may not all be on disk.
  bool Close(std::string* error);

 private:
  NativeHandle handle_ = kNoHandle;
};

// Replaces `to` with `from` in one step (both in the same folder).
bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string* error);

}  // namespace platform
