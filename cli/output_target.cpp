#include "cli/output_target.h"

#include <system_error>

namespace cli {

namespace {

bool EndsInSeparator(const std::string& text) {
  if (text.empty()) return false;
  // '/' everywhere; Windows also has its own separator.
  const char last = text.back();
  return last == '/' || last == static_cast<char>(std::filesystem::path::preferred_separator);
}

}  // namespace

OutputTarget ClassifyOutput(const std::optional<std::string>& given, bool existingFolder) {
  OutputTarget target;
  if (!given) return target;
  if (*given == "-") {
    target.kind = OutputKind::kStandardOutput;
    return target;
  }
  target.path = std::filesystem::path(*given);
  target.kind = existingFolder || EndsInSeparator(*given) ? OutputKind::kFolder : OutputKind::kFile;
  return target;
}

OutputTarget ResolveOutput(const std::optional<std::string>& given) {
  std::error_code ec;  // a name that cannot be examined is no folder; saving then says why
  const bool folder = given && *given != "-" &&
                      std::filesystem::is_directory(std::filesystem::path(*given), ec);
  return ClassifyOutput(given, folder);
}

}  // namespace cli
