/*
 * Turns tressel-fetch's argument words into FetchOptions, or into a ParseResult that tells the
 * caller what to print and which exit code to return. CLI11 reads the words into plain strings and
 * flags, and then each value and each combination is checked here, so that every mistake leaves
 * `options` empty with exit code 2 and a message of the tool's own wording. Help and version also
 * come back without options, but with exit code 0. ParseFetchOptions wraps the parse and, only on
 * a usage error, scans the raw words for --json so that the error can also be reported as a JSON
 * object.
 */
#include "cli/fetch_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "cli/fetch_report.h"
#include "link/wire/dotted_address.h"
#include "link/peer_address.h"
#include "tool/display_text.h"
#include "tool/words/outcome_words.h"

namespace cli {

namespace {

constexpr const char* kDescription =
    "Fetches the instrument's log files as one .zip archive, as the tressel dialog does.\n"
    "It finds the instrument (broadcast discovery on a direct cable, otherwise the address\n"
    "in the shared settings, with a search by name when that address does not answer),\n"
    "logs in and checks that the instrument's software can deliver log archives.\n"
    "--instrument and --address choose another instrument for one run; the shared\n"
    "settings are then left as they are.";

// Shown by --help below the option list; the preprocessor branch inside picks exactly one Settings
// line at compile time, so the text differs between Windows and other systems.
constexpr const char* kFooter =
    "Output: without --output the archive is saved as <instrument name>-<local date and\n"
    "time>.zip in the current folder; a folder given to --output (one that exists, or a\n"
    "name ending in /) gets that name inside it. The archive is written to a temporary\n"
    "file beside it, checked there (directory and CRCs), and renamed only when it arrived\n"
    "whole. On success the saved path alone is printed on stdout; messages go to stderr.\n"
    "An archive that holds no log file (nothing new since the last upload) is saved like\n"
    "any other; with --skip-empty it is not kept, and the run ends with exit 0, \"nothing\n"
    "new\". A delivery of 0 bytes is no archive: nothing is saved (exit 4). A damaged\n"
    "archive never replaces an existing file, even with --force, and neither does one\n"
    "whose name appeared meanwhile (--force replaces only a file that was there at the\n"
    "start): it is kept beside it under a free name (logs-1.zip), as the message says.\n"
    "With --output - the archive is checked in a private folder in $TMPDIR (/tmp when\n"
    "unset) first and then written to stdout, which must not be a terminal.\n"
    "\n"
    "--instrument and --address may be given together: the address is used, and the name\n"
    "is the one the login presents there (without --instrument: the settings' name).\n"
    "--all: one discovery, then each instrument that answered, by its address and with its\n"
    "name, at most --jobs at a time, each into the --output folder under its default name;\n"
    "the saved paths on stdout as they end, one line per instrument and a summary on stderr.\n"
    "-- ends the options; tressel-fetch takes no other arguments.\n"
    "\n"
// Where the shared settings live on this system: where the instrument's own software
// keeps them.
#ifdef _WIN32
    "Settings: the registry, HKEY_CURRENT_USER\\Software\\Norvale\\Ardo.\n"
#else
    "Settings: $XDG_CONFIG_HOME/Norvale/Ardo.reg (~/.config/Norvale/Ardo.reg).\n"
#endif
    "\n"
    "Exit codes:\n"
    "  0    the whole archive was saved and checks out (with --skip-empty: or nothing new)\n"
    "  1    Can't connect to instrument.\n"
    "  2    usage error, or the final name exists and --force was not given (when it\n"
    "       appeared during the retrieval, the archive was kept beside it under a free name)\n"
    "  3    Instrument Software is too old to support Log File Upload.\n"
    "  4    the retrieval failed (the message says why); nothing is left at the final name\n"
    "  5    the archive was saved as delivered, but it is damaged\n"
    "  6    the archive was saved as delivered, but its check stopped at a limit (time, or\n"
    "       an archive that expands far beyond its size): not known damaged, nor known good\n"
    "  7    --list: more instruments answered than it keeps (1024); the list is not complete\n"
    "  8    --all: some retrievals did not succeed (0: every one did; 1: no instrument\n"
    "       answered the discovery)\n"
    "  130  interrupted (SIGINT, Ctrl+C); 143 ended by SIGTERM: nothing at the final name";

// A value as the user gave it, for a message: escaped, and cut short when it is long, so
// that a mistyped value never floods the terminal.
std::string Quoted(const std::string& text) {
  // Values up to 32 characters are shown whole ("abc" becomes 'abc'); a 40-character value shows
  // its first 32 characters followed by "..." inside the quotes.
  constexpr std::size_t kShown = 32;
  if (text.size() <= kShown) return "'" + tool::ForDisplay(text) + "'";
  return "'" + tool::ForDisplay(text.substr(0, kShown)) + "...'";
}

// Leaves `options` empty, so the caller prints `text` on stderr and exits with the usage code;
// `message` keeps the bare wording, which ParseFetchOptions's JSON report can use.
ParseResult UsageError(const std::string& message) {
  ParseResult result;
  result.exitCode = tool::kExitUsage;
  result.toStderr = true;
  result.message = GnuStyle(message);
  result.text = "tressel-fetch: " + result.message + "\nRun with --help for more information.\n";
  return result;
}

// Whether --json was asked for, read from the words themselves: a usage error may come
// before the parser has set anything. After "--" nothing is an option.
bool AsksForJson(const std::vector<std::string>& arguments) {
  // The scan stops at the first "--": ["--", "--json"] gives false, and ["--json", "--bogus"]
  // gives true even though the parse itself failed.
  for (const std::string& argument : arguments) {
    if (argument == "--") return false;
    if (argument == "--json") return true;
  }
  return false;
}

}  // namespace

// Reads the digits by hand, with no floating point. For example, "1.5" splits into whole "1" and
// fraction "5": that is 1 * 1000 + 5 * 100, giving 1500 ms. Either part may be empty ("5." is 5000
// ms, ".5" is 500 ms), because all_of over an empty part is true.
std::optional<std::chrono::milliseconds> ParseTimeoutSeconds(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // A lone "." has neither part, so it is rejected here rather than read as zero.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  // Leading zeros say nothing; more than the maximum's digits left is over the maximum,
  // whatever they are (and could not be held in any integer).
  std::size_t first = whole.find_first_not_of('0');
  const std::string_view significant = first == std::string_view::npos ? std::string_view()
                                                                       : whole.substr(first);
  // Seven or more significant digits means at least 1,000,000 seconds, already beyond the maximum.
  // Capping the count at six also keeps 999999 * 1000 well inside int64.
  if (significant.size() > 6) return std::nullopt;
  std::int64_t ms = 0;
  for (char c : significant) ms = ms * 10 + (c - '0');
  ms *= 1000;
  std::int64_t scale = 100;
  // Only the first three fraction digits count, and the rest are dropped without rounding:
  // "1.2349" gives 1234 ms.
  for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10) ms += (fraction[i] - '0') * scale;
  // A fraction below a millisecond is still a positive limit: round it up to one.
  if (ms == 0 && fraction.find_first_not_of('0') != std::string_view::npos) ms = 1;
  // "0" and "0.000" end here with 0 ms and are refused. "86400" gives exactly the maximum and is
  // accepted, while "86400.001" is 1 ms over and is refused.
  if (ms <= 0 || ms > kMaxTimeoutSeconds * 1000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

namespace {

// --jobs, --timeout, --retry, --address, --instrument and --output are bound to strings rather
// than typed values, so that the checks below decide what is accepted and word the message.
ParseResult ParseWords(const std::vector<std::string>& arguments) {
  CLI::App app(kDescription, "tressel-fetch");
  app.footer(kFooter);
  FetchOptions options;
  std::string output, timeout, address, instrument;
  app.add_flag("--info", options.info, "Print the connection line (with --json: one object) and exit");
  app.add_flag("--list", options.list,
               "List the instruments that answer a discovery on any wired adapter and exit");
  app.add_flag("--all", options.all,
               "Fetch from every instrument that answers a discovery, each into DIR/ under its default name");
  std::string jobs;
  auto* jobsOption = app.add_option("--jobs", jobs,
                                    "With --all: at most J retrievals at a time, 1 to 64 (default 4)")
                         ->type_name("J");
  app.add_option("--instrument", instrument,
                 "Connect to the instrument of that NAME, found by a search by name")
      ->type_name("NAME");
  app.add_option("--address", address, "Connect to the instrument at that address, without discovery")
      ->type_name("A.B.C.D");
  auto* outputOption = app.add_option("-o,--output", output,
                                      "Save as FILE (.zip in place of its extension), into folder DIR/ under "
                                      "the default name, or - for stdout")
                           ->type_name("FILE|DIR/|-");
  app.add_flag("--include-previous", options.includePrevious, "Include the logs that were uploaded before");
  app.add_flag("--force", options.force, "Replace an existing file of the final name");
  app.add_flag("--skip-empty", options.skipEmpty,
               "Keep no archive that holds no log file (\"nothing new\"); exit 0");
  auto* timeoutOption =
      app.add_option("--timeout", timeout,
                     "Give up when the instrument is still preparing the archive after SECONDS (at most 86400)")
          ->type_name("SECONDS");
  std::string retry;
  auto* retryOption =
      app.add_option("--retry", retry,
                     "Try a retrieval that failed for a reason that may pass up to N more times (0 to 10), "
                     "after 5 s, 30 s, 2 min, then 5 min")
          ->type_name("N");
  app.add_flag("--json", options.json, "Print one JSON object on stdout for --info, --list and a retrieval");
  app.add_flag("-q,--quiet", options.quiet,
               "Print no message but errors (a saved archive's path still goes to stdout)");
  app.add_flag("-v,--verbose", options.verbose, "Trace each step of the link on stderr");
  app.set_version_flag("--version", std::string("tressel-fetch ") + TRESSEL_VERSION);

  // CLI11 takes the arguments last first.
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
    // Any other CLI11 error (an unknown option, or a missing value) becomes a usage error. Its
    // text is escaped first, since it may quote what the user typed.
    return UsageError(tool::ForDisplay(e.what()));
  }

  // The count tells "--instrument ''" apart from no --instrument at all, so an empty name gets its
  // own message instead of being ignored.
  if (app.count("--instrument") > 0) {
    if (instrument.empty()) return UsageError("--instrument needs a name");
    if (instrument.size() > kMaxInstrumentNameLength) {
      return UsageError("--instrument takes a name of at most 63 characters, not " + Quoted(instrument));
    }
    options.instrument = instrument;
  }
  if (app.count("--address") > 0) {
    const auto parsed = ilink::ParseStrictDottedAddress(address);
    if (!parsed)
      return UsageError("--address takes an IPv4 address such as 198.51.100.7, not " + Quoted(address));
    // A non-null reason from the peer check rejects an address that is well formed but unusable.
    // The returned text is placed in the message as it stands.
    if (const char* why = ilink::UnusablePeerReason(*parsed, 0, 0)) {
      return UsageError("--address " + address + " is " + why + ", not an instrument's address");
    }
    options.address = parsed;
  }
  if (outputOption->count() > 0) {
    if (output.empty()) return UsageError("--output needs a file name, a folder or -");
    options.output = output;
  }
  if (timeoutOption->count() > 0) {
    options.timeout = ParseTimeoutSeconds(timeout);
    if (!options.timeout) {
      return UsageError(
          "--timeout takes a number of seconds above 0 and at most 86400 (600 is ten minutes), not " +
          Quoted(timeout));
    }
  }

  if (retryOption->count() > 0) {
    // At most nine digits keeps std::stoi within int range, since 999,999,999 fits. Anything else,
    // "+3" or "-1" included, becomes -1 and fails the range check.
    const bool digits = !retry.empty() && retry.size() <= 9 &&
                        retry.find_first_not_of("0123456789") == std::string::npos;
    const int n = digits ? std::stoi(retry) : -1;
    if (n < 0 || n > kMaxRetries) {
      return UsageError("--retry takes a whole number from 0 to 10, not " + Quoted(retry));
    }
    options.retry = n;
  }
  if (jobsOption->count() > 0) {
    // Two digits at most, so the conversion cannot overflow. "00" reads as 0 and is refused, "64"
    // is accepted, and "65" is refused.
    const bool digits = !jobs.empty() && jobs.size() <= 2 &&
                        std::all_of(jobs.begin(), jobs.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int value = digits ? std::stoi(jobs) : 0;
    if (value < 1 || value > kMaxJobs)
      return UsageError("--jobs takes a number from 1 to 64, not " + Quoted(jobs));
    // The value's range is checked before whether --jobs belongs here, so "--jobs 99" without
    // --all reports the range first.
    if (!options.all) return UsageError("--jobs belongs to --all");
    options.jobs = value;
  }
  if (options.all) {
    if (options.info || options.list) {
      return UsageError(std::string("--all and ") + (options.info ? "--info" : "--list") +
                        " are two different things; ask one");
    }
    if (options.instrument || options.address) {
      return UsageError(
          "--all fetches from every instrument that answers; it takes neither --instrument nor --address");
    }
    // Comparing the optional with "-" is true only when --output was given as "-"; an absent
    // --output passes.
    if (options.output == "-")
      return UsageError("--all saves one archive per instrument; --output takes a folder (DIR/)");
    if (options.force) return UsageError("--all saves each archive under a new name; it takes no --force");
  }

  // Options that contradict each other, or would be silently ignored, are mistakes.
  if (options.info && options.list) return UsageError("--info and --list are two different questions; ask one");
  // These pairwise checks run after the --all checks, so a command line with several conflicts
  // reports the --all conflict first.
  if (options.quiet && options.verbose)
    return UsageError("--quiet and --verbose contradict each other; use one");
  // --retry is judged by its count rather than by options.retry, because "--retry 0" leaves the
  // same value as the default and would otherwise slip past the --list and --info check.
  const bool retrievalOnly = options.output || options.includePrevious || options.force || options.skipEmpty ||
                             options.timeout || retryOption->count() > 0;
  if (options.list && (options.instrument || options.address)) {
    return UsageError("--list asks every instrument; it takes neither --instrument nor --address");
  }
  if ((options.list || options.info) && retrievalOnly) {
    return UsageError(std::string(options.list ? "--list" : "--info") +
                      " retrieves nothing; --output, --include-previous, --force, --skip-empty, "
                      "--timeout and --retry belong to a retrieval");
  }
  // With --output - the archive itself goes to stdout, so a JSON object there would be mixed into
  // the archive's bytes.
  if (options.json && options.output == "-") {
    return UsageError("--json and --output - would both write to stdout; use one of them");
  }
  result.options = options;
  return result;
}

}  // namespace

ParseResult ParseFetchOptions(const std::vector<std::string>& arguments) {
  ParseResult parsed = ParseWords(arguments);
  // Help and version carry exit code 0, so only a real usage error gets the --json scan. A
  // successful parse already holds the flag in its options.
  if (!parsed.options && parsed.exitCode == tool::kExitUsage) parsed.json = AsksForJson(arguments);
  return parsed;
}

}  // namespace cli
