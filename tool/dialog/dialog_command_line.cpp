/*
 * Decides, from the arguments and the environment alone, whether the program must answer before
 * any toolkit starts: help or version text on standard output with 0, or one no-display line on
 * standard error with the cannot-connect code. Otherwise it gives nothing and the dialog starts.
 * Every argument is scanned, so --help after -platform still prints help.
 */
#include "tool/dialog/dialog_command_line.h"

#include "tool/instrument_session.h"

namespace tool {

namespace {

constexpr const char* kHelp =
    "Usage: tressel [--help] [--version] [toolkit options such as -platform NAME]\n"
    "\n"
    "Fetches the instrument's log files through one dialog. It connects to the instrument\n"
    "(by broadcast discovery on a direct cable, otherwise at the address in the shared\n"
    "settings, with a search by name when that address does not answer) before anything\n"
    "is shown; \"Get Log Files\" then saves the instrument's log archive as a .zip file.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/Norvale/Ardo.reg (~/.config/Norvale/Ardo.reg).\n"
    "Without a display use tressel-fetch, the same retrieval from a command line.\n"
    "\n"
    "Exit codes:\n"
    "  0  the dialog was closed\n"
    "  1  Can't connect to instrument. (or there is no display)\n"
    "  3  Instrument Software is too old to support Log File Upload.\n";

// An unset variable and one set to the empty string both count as absent, so DISPLAY= alone still
// leads to the no-display answer.
bool Set(const EnvironmentLookup& environment, const char* name) {
  const char* value = environment(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<EarlyAnswer> AnswerBeforeToolkit(const std::vector<std::string>& arguments,
                                               const EnvironmentLookup& environment) {
  bool platformOption = false;
  for (const std::string& argument : arguments) {
    // The first help or version argument returns at once; arguments after it are not looked at.
    if (argument == "--help" || argument == "-h") return EarlyAnswer{0, kHelp, false};
    if (argument == "--version") return EarlyAnswer{0, std::string("tressel ") + TRESSEL_VERSION + "\n", false};
    // The toolkit takes its options with one dash or two.
    if (argument == "-platform" || argument == "--platform" || argument.rfind("-platform=", 0) == 0 ||
        argument.rfind("--platform=", 0) == 0) {
      // rfind with position 0 tests for a prefix, so "-platform=offscreen" counts, while
      // "-platformx" does not.
      platformOption = true;
    }
  }
  if (platformOption || Set(environment, "DISPLAY") || Set(environment, "WAYLAND_DISPLAY") ||
      Set(environment, "QT_QPA_PLATFORM")) {
    return std::nullopt;
  }
  // The same exit code as a failed connection, which the help text gives as 1.
  return EarlyAnswer{static_cast<int>(SessionStart::kCannotConnect),
                     "tressel: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); tressel-fetch "
                     "fetches the logs without one\n",
                     true};
}

}  // namespace tool
