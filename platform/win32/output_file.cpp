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

// The full path with the \\?\ prefix, which lifts the 260-character limit of the file
// calls (a temporary name beside a final name close to that limit would otherwise fail
// where the final name does not). The prefix takes only full paths, so a relative one is
// made full first; a name that cannot be made full, or a device name, is passed on as given.
std::wstring LongPath(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0) return given;
  const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return given;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return given;
  full.resize(length);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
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

OutputFile OutputFile::CreateNew(const std::filesystem::path& path, std::string* error, bool* nameTaken) {
  OutputFile file;
  if (nameTaken != nullptr) *nameTaken = false;
  // CREATE_NEW fails when the name exists, so nothing already there is ever opened. Others
  // may read the file while it is written, never write or delete it.
  const std::wstring name = LongPath(path);
  const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (nameTaken != nullptr) *nameTaken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    SetError(error, win32::CallFailed("CreateFileW", code));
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

std::filesystem::path LongFileName(const std::filesystem::path& path) { return LongPath(path); }

bool RemoveFile(const std::filesystem::path& path, std::string* error) {
  if (DeleteFileW(LongPath(path).c_str())) return true;
  SetError(error, win32::CallFailed("DeleteFileW", GetLastError()));
  return false;
}

std::size_t MaxNameLength(const std::filesystem::path&) {
  // NTFS, exFAT and FAT's long names all take 255 UTF-16 units.
  return 255;
}

Placement PlaceFile(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  Placement placement;
  // Within one folder the move is a rename; WRITE_THROUGH returns only once it is on disk,
  // which is the folder's flush as well. Without REPLACE_EXISTING the move itself refuses
  // a name that exists.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0u);
  if (!MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), flags)) {
    const DWORD code = GetLastError();
    if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
      placement.result = PlaceResult::kNameTaken;
      return placement;
    }
    SetError(&placement.error, win32::CallFailed("MoveFileExW", code));
    return placement;
  }
  placement.result = PlaceResult::kPlaced;
  return placement;
}

}  // namespace platform
