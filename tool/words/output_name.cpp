/*
 * Builds archive names and places them: the chosen name given a .zip extension, the folder that
 * will hold it, and a default name from the instrument name and local time. SafeFileStem keeps
 * ASCII letters, digits, "-", "_" and "." and turns every other byte into "_", so "Lab 2/b"
 * becomes "Lab_2_b".
 */
#include "tool/words/output_name.h"

#include <system_error>

namespace tool {

std::filesystem::path ArchivePathFor(const std::filesystem::path& chosen) {
  std::filesystem::path result = chosen;
  // Replaces any last extension or adds one: "logs.txt" and "logs" both become "logs.zip".
  result.replace_extension(".zip");
  return result;
}

std::filesystem::path ContainingFolder(const std::filesystem::path& archive) {
  // absolute() reads the current folder, which can fail (it was removed): the folder is
  // then the one the name itself gives.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(archive, ec);
  if (ec) return archive.has_parent_path() ? archive.parent_path() : std::filesystem::path(".");
  return absolute.parent_path();
}

std::string SafeFileStem(const std::string& name) {
  std::string stem;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    stem += plain ? c : '_';
  }
  // An empty stem or one starting with a dot gets an "i" in front, so ".x" becomes "i.x" and ""
  // becomes "i".
  if (stem.empty() || stem.front() == '.') stem.insert(stem.begin(), 'i');
  return stem;
}

std::string DefaultArchiveName(const std::string& instrumentName, const std::string& localDateTime) {
  return SafeFileStem(instrumentName) + "-" + localDateTime + ".zip";
}

std::string LocalDateTime(std::time_t when) {
  // localtime returns null for a time it cannot convert, and the text then stays "unknown-time".
  const std::tm* local = std::localtime(&when);
  char text[32] = "unknown-time";
  if (local != nullptr) std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", local);
  return text;
}

}  // namespace tool
