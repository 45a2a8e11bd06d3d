#pragma once
// The command line of tressel-fetch: every option, checked here so that a mistake is a
// plain message and exit code 2 before anything is sent on the network.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The longest preparation wait --timeout takes: a day. Instruments prepare in minutes;
// a limit beyond a day is a typing mistake, not a wish.
inline constexpr std::int64_t kMaxTimeoutSeconds = 86400;

// The most --retry takes: with its waits (5 s, 30 s, 2 min, then 5 min each) ten more
// attempts span about 40 minutes, which covers an instrument's restart many times over.
inline constexpr int kMaxRetries = 10;

// --all's --jobs: 4 retrievals at a time unless told otherwise, at most 64, already more
// connections at once than an ordinary computer needs to keep a lab's downloads going.
inline constexpr int kDefaultJobs = 4;
inline constexpr int kMaxJobs = 64;

// Instrument names travel in 64-byte fields ending in a NUL.
inline constexpr std::size_t kMaxInstrumentNameLength = 63;

struct FetchOptions {
  bool info = false;
  bool list = false;
  bool all = false;         // --all: every instrument that answers a discovery
  int jobs = kDefaultJobs;  // --all: retrievals at a time
  bool json = false;
  bool includePrevious = false;
  bool force = false;
  bool skipEmpty = false;
  bool quiet = false;
  bool verbose = false;
  std::optional<std::string> instrument;             // --instrument NAME: found by a search by name
  std::optional<std::uint32_t> address;              // --address A.B.C.D (host order): no discovery
  std::optional<std::string> output;                 // as given; "-" is standard output
  std::optional<std::chrono::milliseconds> timeout;  // limit on the preparation wait
  int retry = 0;  // --retry N: further attempts after a failure that may pass
};

struct ParseResult {
  std::optional<FetchOptions> options;  // nothing: exit with `exitCode` after printing `text`
  int exitCode = 0;
  std::string text;  // help, version or error text
  bool toStderr = false;
  // A usage error: what was wrong, in the style after "tressel-fetch: ", and whether
  // --json was among the options (before any "--"), so that the script that asked for
  // JSON gets its object (cli/fetch_report.h, UsageReportJson) on stdout as well.
  std::string message;
  bool json = false;
};

ParseResult ParseFetchOptions(const std::vector<std::string>& arguments);

// --timeout's value: a positive decimal number of seconds (a fraction allowed, counted in
// whole milliseconds) of at most kMaxTimeoutSeconds. No sign, exponent, "inf" or "nan":
// such text is a mistake, and a number read through a double could silently turn into
// "at once" or "never". Nothing for anything else.
std::optional<std::chrono::milliseconds> ParseTimeoutSeconds(std::string_view text);

}  // namespace cli
