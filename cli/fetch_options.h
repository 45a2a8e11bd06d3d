#pragma once
// The command line of tressel-fetch.
#include <optional>
#include <string>
#include <vector>

namespace cli {

// Exit codes, documented in --help and README.
enum ExitCode : int {
  kExitSaved = 0,       // the whole archive was saved and checks out
  kExitCannotConnect = 1,
  kExitUsage = 2,       // bad options, or the final name exists without --force
  kExitTooOld = 3,
  kExitFailed = 4,      // the retrieval failed; nothing was left at the final name
  kExitDamaged = 5,     // the archive was saved as delivered, but it is damaged
};

struct FetchOptions {
  bool info = false;
  bool includePrevious = false;
  bool force = false;
  bool quiet = false;
  std::optional<std::string> output;
  std::optional<double> timeoutSeconds;  // limit on the preparation wait
};

struct ParseResult {
  std::optional<FetchOptions> options;  // nothing: exit with `exitCode` after printing `text`
  int exitCode = 0;
  std::string text;       // help, version or error text
  bool toStderr = false;
};

ParseResult ParseFetchOptions(const std::vector<std::string>& arguments);

}  // namespace cli
