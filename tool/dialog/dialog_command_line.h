#pragma once
// What the dialog program answers before any toolkit starts: --help and --version print
// and end with 0, so they work on a machine without a display; and with no display at all
// (no DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM and no -platform option) the program
// says so in one line and ends with 1, where the toolkit would abort. Every other argument
// is the toolkit's (-platform, -style, ...), which it reads itself.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tool {

struct EarlyAnswer {
  int exitCode = 0;
  std::string text;
  bool toStderr = false;
};

// Looks an environment variable up; nullptr when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// Nothing: start the dialog. arguments excludes the program's name.
std::optional<EarlyAnswer> AnswerBeforeToolkit(const std::vector<std::string>& arguments,
                                               const EnvironmentLookup& environment);

}  // namespace tool
