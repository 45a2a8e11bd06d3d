#pragma once
// The command line of tressel-fetch.
#include <optional>
#include <string>
#include <vector>

namespace cli {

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
