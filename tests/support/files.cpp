/*
 * Reads what a program left on disk: whole files as raw bytes, an archive's entry count from the
 * archive check, a folder's sorted names, and key=value lines, which WaitForKeyValue polls until a
 * key holds a value.
 */
#include "tests/support/files.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/support/wait_until.h"
#include "tool/archive_check.h"

namespace testfiles {

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::int64_t EntriesIn(const std::filesystem::path& archive) {
  const tool::ArchiveCheck check = tool::CheckArchive(archive);
  return check.intact ? static_cast<std::int64_t>(check.entries) : -1;
}

std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  // The directory iterator's order is unspecified, so sorting lets tests compare whole lists; a
  // folder that cannot be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> ReadKeyValues(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Splits at the first '=', so a value may itself hold '='; a later line with the same key
    // replaces an earlier one.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

bool WaitForKeyValue(const std::filesystem::path& file, const std::string& key, const std::string& value,
                     std::chrono::milliseconds limit) {
  return testwait::WaitUntil([&] { return ReadKeyValues(file)[key] == value; }, limit);
}

}  // namespace testfiles
