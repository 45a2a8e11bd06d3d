#pragma once
// A path as UTF-8 text for messages. path::string() would convert a Windows name to the
// ANSI code page (and throw for a character the code page lacks), so messages always go
// through u8string(); POSIX names are passed on as the bytes they are.
#include <filesystem>
#include <string>

namespace tool {

inline std::string PathText(const std::filesystem::path& path) {
  try {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::exception&) {
    // Only a Windows name holding a lone UTF-16 surrogate cannot be converted.
    return "(a name that cannot be shown)";
  }
}

}  // namespace tool
