#include "tool/output_name.h"

namespace tool {

std::filesystem::path ArchivePathFor(const std::filesystem::path& chosen) {
  std::filesystem::path result = chosen;
  result.replace_extension(".zip");
  return result;
}

std::filesystem::path ContainingFolder(const std::filesystem::path& archive) {
  std::filesystem::path absolute = std::filesystem::absolute(archive);
  return absolute.parent_path();
}

}  // namespace tool
