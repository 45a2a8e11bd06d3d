#pragma once
// A path as UTF-8 text for messages. u8string() is UTF-8 in every standard library
// (path::string() is the ANSI code page with some, and throws for a character it lacks);
// a Windows name holding a lone UTF-16 surrogate cannot be converted at all, and a message
// about a file must never end the program. POSIX names are passed on as the bytes they are.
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
