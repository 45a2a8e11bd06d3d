#include "cli/fetch_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "tool/outcome_words.h"

namespace cli {

namespace {

constexpr const char* kDescription =
    "Fetches the instrument's log files as one .zip archive, as the tressel dialog does.\n"
    "It finds the instrument (broadcast discovery on a direct cable, otherwise the address\n"
    "in the shared settings, with a search by name when that address does not answer),\n"
    "logs in and checks that the instrument's software can deliver log archives.";

constexpr const char* kFooter =
    "Output: without --output the archive is saved as <instrument name>-<local date and\n"
    "time>.zip in the current folder. The archive is written to a temporary file beside\n"
    "it, checked there (directory and CRCs), and renamed only when it arrived whole. An\n"
    "archive that is empty is not saved; one that is damaged never replaces an existing\n"
    "file, even with --force, and neither does one whose name appeared meanwhile without\n"
    "--force: it is kept beside it under a free name (logs-1.zip), as the message says.\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/Norvale/Ardo.reg (~/.config/Norvale/Ardo.reg).\n"
    "\n"
    "Exit codes:\n"
    "  0  the whole archive was saved and checks out\n"
    "  1  Can't connect to instrument.\n"
    "  2  usage error, or the final name exists and --force was not given (when it\n"
    "     appeared during the retrieval, the archive was kept beside it under a free name)\n"
    "  3  Instrument Software is too old to support Log File Upload.\n"
    "  4  the retrieval failed (the message says why); nothing is left at the final name\n"
    "  5  the archive was saved as delivered, but it is damaged\n"
    "  6  the archive was saved as delivered, but its check stopped at a limit (time, or\n"
    "     an archive that expands far beyond its size): not known damaged, nor known good";

}  // namespace

ParseResult ParseFetchOptions(const std::vector<std::string>& arguments) {
  CLI::App app(kDescription, "tressel-fetch");
  app.footer(kFooter);
  FetchOptions options;
  std::string output;
  double timeout = 0;
  app.add_flag("--info", options.info, "Print the connection line and exit");
  app.add_flag("--include-previous", options.includePrevious,
               "Include the logs that were uploaded before");
  app.add_flag("--force", options.force, "Replace an existing file of the final name");
  auto* outputOption = app.add_option("-o,--output", output,
                                      "Save as FILE, with .zip in place of its extension");
  auto* timeoutOption = app.add_option("--timeout", timeout,
                                       "Give up when the instrument is still preparing the archive after SECONDS")
                            ->check(CLI::PositiveNumber);
  app.add_flag("-q,--quiet", options.quiet, "Print nothing but errors");
  app.set_version_flag("--version", std::string("tressel-fetch ") + TRESSEL_VERSION);

  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  ParseResult result;
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.text = app.help();
    return result;
  } catch (const CLI::CallForVersion&) {
    result.text = std::string("tressel-fetch ") + TRESSEL_VERSION + "\n";
    return result;
  } catch (const CLI::ParseError& e) {
    result.exitCode = tool::kExitUsage;
    result.toStderr = true;
    result.text = std::string("tressel-fetch: ") + e.what() + "\nRun with --help for more information.\n";
    return result;
  }
  if (outputOption->count() > 0) {
    if (output.empty()) {
      result.exitCode = tool::kExitUsage;
      result.toStderr = true;
      result.text = "tressel-fetch: --output needs a file name\n";
      return result;
    }
    options.output = output;
  }
  if (timeoutOption->count() > 0) options.timeoutSeconds = timeout;
  result.options = options;
  return result;
}

}  // namespace cli
