#include "tool/output_name.h"

namespace tool {

std::filesystem::path ArchivePathFor(const std::filesystem::path& chosen) {
  std::filesystem::path result = chosen;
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

}  // namespace tool
