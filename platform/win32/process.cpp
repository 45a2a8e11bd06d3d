#include "platform/process.h"

#include <windows.h>

#include <string>

namespace platform {

std::optional<std::filesystem::path> ExecutablePath() {
  // A full path may exceed MAX_PATH; the buffer grows until the name fits (the call cuts
  // it to the buffer and returns the buffer's size when it does not), up to the longest
  // path Windows has.
  constexpr DWORD kLongestPath = 32768;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return std::nullopt;
    if (length < size) {
      buffer.resize(length);
      break;
    }
    if (size >= kLongestPath) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(size) * 2);
  }
  std::filesystem::path path(buffer);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace platform
