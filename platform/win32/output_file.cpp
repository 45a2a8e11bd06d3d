#include "platform/output_file.h"

#include <windows.h>
// windows.h maps ReplaceFile to its own ReplaceFileW; ours is a different function.
#undef ReplaceFile

#include <algorithm>
#include <cstdint>

#include "platform/win32/win32_text.h"

namespace platform {

namespace {

HANDLE ToHandle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) CloseHandle(ToHandle(handle_));
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) CloseHandle(ToHandle(handle_));
}

OutputFile OutputFile::CreateNew(const std::filesystem::path& path, std::string* error) {
  OutputFile file;
  // CREATE_NEW fails when the name exists, so nothing already there is ever opened. Others
  // may read the file while it is written, never write or delete it.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetError(error, win32::CallFailed("CreateFileW", GetLastError()));
    return file;
  }
  file.handle_ = reinterpret_cast<NativeHandle>(handle);
  return file;
}

bool OutputFile::Write(const std::uint8_t* data, std::size_t length, std::string* error) {
  if (handle_ < 0) {
    SetError(error, "WriteFile: the file is not open");
    return false;
  }
  // One call writes at most a DWORD's worth; a file on disk takes the whole chunk or fails,
  // but a short write is still carried on rather than assumed impossible.
  constexpr std::size_t kMaxChunk = 0x40000000u;
  while (length > 0) {
    const auto chunk = static_cast<DWORD>(std::min(length, kMaxChunk));
    DWORD written = 0;
    if (!WriteFile(ToHandle(handle_), data, chunk, &written, nullptr)) {
      SetError(error, win32::CallFailed("WriteFile", GetLastError()));
      return false;
    }
    if (written == 0) {
      SetError(error, "WriteFile: no progress");
      return false;
    }
    data += written;
    length -= written;
  }
  return true;
}

bool OutputFile::Close(std::string* error) {
  if (handle_ < 0) return true;
  const HANDLE handle = ToHandle(handle_);
  handle_ = kNoHandle;
  if (!FlushFileBuffers(handle)) {
    SetError(error, win32::CallFailed("FlushFileBuffers", GetLastError()));
    CloseHandle(handle);
    return false;
  }
  if (!CloseHandle(handle)) {
    SetError(error, win32::CallFailed("CloseHandle", GetLastError()));
    return false;
  }
  return true;
}

bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string* error) {
  // Within one folder the move is a rename; WRITE_THROUGH returns only once it is on disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    SetError(error, win32::CallFailed("MoveFileExW", GetLastError()));
    return false;
  }
  return true;
}

}  // namespace platform
