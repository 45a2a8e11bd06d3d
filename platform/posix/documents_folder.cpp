/*
 * Finds the user's documents folder: the folder UserDirFromText finds for XDG_DOCUMENTS_DIR in
 * user-dirs.dirs, if it exists; else ~/Documents, if it exists; else the home folder itself.
 * Without HOME it returns an empty path.
 */
#include "platform/documents_folder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace platform {

namespace {

std::filesystem::path FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

bool IsFolder(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

}  // namespace

std::filesystem::path DocumentsFolder() {
  const std::filesystem::path home = FromEnvironment("HOME");
  if (home.empty()) return {};
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  std::filesystem::path config = FromEnvironment("XDG_CONFIG_HOME");
  // An unset variable gives an empty path, which is not absolute either, so it also falls back to
  // ~/.config.
  if (!config.is_absolute()) config = home / ".config";
  std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
  if (file) {
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::optional<std::filesystem::path> named = UserDirFromText(text, "XDG_DOCUMENTS_DIR", home);
    if (named && IsFolder(*named)) return *named;
  }
  if (IsFolder(home / "Documents")) return home / "Documents";
  return home;
}

}  // namespace platform
