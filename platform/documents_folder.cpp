/*
 * Reads user-dirs.dirs text line by line, skipping blank and '#' lines, matching the trimmed key,
 * then unescaping the quoted value and resolving it against the home folder. Each valid match
 * overwrites the result, so the last one holds.
 */
#include "platform/documents_folder.h"

#include <string>

namespace platform {

namespace {

// Empty when the text is only spaces, tabs or carriage returns; trimming '\r' also copes with CRLF
// line ends.
std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The value of one `KEY="..."` line, the quotes taken off and the backslash escapes of
// the shell's double quotes undone.
std::optional<std::string> QuotedValue(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash passes the next character on as it stands, so \" gives a quote; a lone trailing
    // backslash is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  return text;
}

}  // namespace

std::optional<std::filesystem::path> UserDirFromText(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || Trimmed(line.substr(0, equals)) != key) continue;
    const std::optional<std::string> value = QuotedValue(Trimmed(line.substr(equals + 1)));
    if (!value) continue;
    constexpr std::string_view kHome = "$HOME";
    // $HOME counts only whole: "$HOME/docs" gives home/docs, "$HOME" or "$HOME/" gives home
    // itself, and "$HOMEX" is skipped.
    if (value->rfind(kHome, 0) == 0 && (value->size() == kHome.size() || (*value)[kHome.size()] == '/')) {
      const std::string rest = value->substr(kHome.size());
      found = rest.find_first_not_of('/') == std::string::npos ? home : home / rest.substr(1);
    } else if (!value->empty() && value->front() == '/') {
      found = std::filesystem::path(*value);
    }
  }
  return found;
}

}  // namespace platform
