/*
 * Tests AnswerBeforeToolkit, which reads the arguments and an environment lookup before any GUI
 * toolkit starts. Help and version are answered with exit code 0 on stdout, even with no display.
 * No usable display is a one-line error on stderr with code 1. A display variable, a chosen
 * platform or a -platform option gives no answer, so the dialog starts.
 */
#include "tool/dialog/dialog_command_line.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using tool::AnswerBeforeToolkit;

// One command line with its environment and the answer expected for it; exitCode, toStderr and
// textStart are checked only when answered is true.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  // Expected: no answer (the dialog starts), or the exit code and the stream.
  bool answered;
  int exitCode;
  bool toStderr;
  const char* textStart;
};

TEST(DialogCommandLine, HelpVersionAndAMissingDisplayAreAnsweredBeforeTheToolkit) {
  const Case cases[] = {
      {"help without a display", {"--help"}, {}, true, 0, false, "Usage: tressel"},
      {"short help", {"-h"}, {{"DISPLAY", ":0"}}, true, 0, false, "Usage: tressel"},
      {"version without a display", {"--version"}, {}, true, 0, false, "tressel "},
      {"help after a toolkit option", {"-style", "fusion", "--help"}, {}, true, 0, false, "Usage: tressel"},
      {"no display", {}, {}, true, 1, true, "tressel: no display"},
      {"empty variables are no display",
       {},
       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
       true,
       1,
       true,
       "tressel: no display"},
      {"X11", {}, {{"DISPLAY", ":0"}}, false, 0, false, ""},
      {"Wayland", {}, {{"WAYLAND_DISPLAY", "wayland-0"}}, false, 0, false, ""},
      {"a platform chosen", {}, {{"QT_QPA_PLATFORM", "offscreen"}}, false, 0, false, ""},
      {"a platform option", {"-platform", "offscreen"}, {}, false, 0, false, ""},
  };
  for (const Case& c : cases) {
    // The lookup works like getenv over the case's map: nullptr for a variable that is absent, the
    // stored text otherwise. An empty value counts as present but gives no display.
    const auto answer = AnswerBeforeToolkit(c.arguments, [&](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    // ASSERT ends the test here, so the checks below never read an answer that is not there.
    ASSERT_EQ(answer.has_value(), c.answered) << c.name;
    if (!answer) continue;
    EXPECT_EQ(answer->exitCode, c.exitCode) << c.name;
    EXPECT_EQ(answer->toStderr, c.toStderr) << c.name;
    EXPECT_EQ(answer->text.rfind(c.textStart, 0), 0u) << c.name << ": " << answer->text;
    // The program name and a space take 8 characters, so the version's first digit must come right
    // after them.
    if (c.arguments == std::vector<std::string>{"--version"}) {
      EXPECT_EQ(answer->text.find_first_of("0123456789"), 8u) << "a version number: " << answer->text;
    }
    if (c.exitCode != 0) {
      // An error answer is a single line: its only newline is the last character.
      EXPECT_EQ(answer->text.find('\n'), answer->text.size() - 1) << c.name << ": one line";
    }
  }
}

}  // namespace
