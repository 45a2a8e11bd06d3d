/*
 * Tests the option parser for a single retrieval: the flags it sets, its defaults, choosing an
 * instrument by name or address, usage errors, the timeout parser, the help and version text, the
 * progress line and the retry count. ParseFetchOptions returns either options or a text, together
 * with an exit code and whether that text goes to stderr. Usage errors also carry a bare message
 * and whether JSON was asked for, and the last tests check these against one message style.
 */
#include "cli/fetch_options.h"

#include <gtest/gtest.h>

#include "cli/fetch_report.h"
#include "cli/progress_line.h"
#include "tool/words/outcome_words.h"

namespace {

using std::chrono::milliseconds;

// --timeout takes seconds with a fraction, so 2.5 becomes 2500 ms.
TEST(FetchOptions, Flags) {
  const auto r = cli::ParseFetchOptions({"--include-previous", "--force", "--output", "a.txt", "--timeout",
                                         "2.5", "--quiet", "--skip-empty", "--json"});
  ASSERT_TRUE(r.options) << r.text;
  EXPECT_TRUE(r.options->includePrevious);
  EXPECT_TRUE(r.options->force);
  EXPECT_TRUE(r.options->quiet);
  EXPECT_TRUE(r.options->skipEmpty);
  EXPECT_TRUE(r.options->json);
  EXPECT_FALSE(r.options->info);
  EXPECT_FALSE(r.options->list);
  EXPECT_FALSE(r.options->verbose);
  EXPECT_EQ(r.options->output, "a.txt");
  EXPECT_EQ(r.options->timeout, milliseconds(2500));
}

// Output, timeout, instrument and address stay empty when not given, so later code can tell unset
// from given.
TEST(FetchOptions, Defaults) {
  const auto r = cli::ParseFetchOptions({});
  ASSERT_TRUE(r.options);
  EXPECT_FALSE(r.options->output);
  EXPECT_FALSE(r.options->timeout);
  EXPECT_FALSE(r.options->instrument);
  EXPECT_FALSE(r.options->address);
}

TEST(FetchOptions, ChoosingTheInstrument) {
  auto r = cli::ParseFetchOptions({"--instrument", "QX2"});
  ASSERT_TRUE(r.options) << r.text;
  EXPECT_EQ(r.options->instrument, "QX2");
  EXPECT_FALSE(r.options->address);

  r = cli::ParseFetchOptions({"--address", "198.51.100.7", "-v"});
  ASSERT_TRUE(r.options) << r.text;
  // The address is held as a 32-bit number with the first octet in the highest byte.
  EXPECT_EQ(r.options->address, (198u << 24) | (51u << 16) | (100u << 8) | 7u);
  EXPECT_TRUE(r.options->verbose);

  // The address, and the name the login presents there.
  r = cli::ParseFetchOptions({"--address", "169.254.10.2", "--instrument", "QX1"});
  ASSERT_TRUE(r.options) << r.text;
  EXPECT_EQ(r.options->instrument, "QX1");
  EXPECT_TRUE(r.options->address);

  // 63 characters is the longest name accepted; 64 is refused in the usage error cases.
  const std::string longest(63, 'n');
  r = cli::ParseFetchOptions({"--instrument", longest});
  ASSERT_TRUE(r.options) << r.text;

  r = cli::ParseFetchOptions({"--list", "--json"});
  ASSERT_TRUE(r.options) << r.text;
  EXPECT_TRUE(r.options->list);
}

// A trailing -- ends the options and is accepted on its own.
TEST(FetchOptions, DoubleDashEndsTheOptions) {
  auto r = cli::ParseFetchOptions({"--info", "--"});
  ASSERT_TRUE(r.options) << r.text;
  EXPECT_TRUE(r.options->info);
  // After "--" an option's name is a plain argument, which tressel-fetch takes none of:
  // it is refused, never acted on.
  r = cli::ParseFetchOptions({"--", "--info"});
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.exitCode, tool::kExitUsage);
}

// Every case exits with the usage code, goes to stderr and stays under 300 characters. The case
// with 300 nines shows that a long value is quoted cut short, with an ellipsis.
TEST(FetchOptions, UsageErrorsExitWithTwoAndAPlainMessage) {
  const struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"extra"}, "extra"},
      {{"--output"}, "--output"},
      {{"--output", ""}, "--output needs"},
      {{"--timeout", "0"}, "--timeout takes a number of seconds"},
      {{"--timeout", "soon"}, "not 'soon'"},
      {{"--timeout", "1e300"}, "not '1e300'"},
      {{"--timeout", "inf"}, "not 'inf'"},
      {{"--timeout", "-5"}, "not '-5'"},
      {{"--timeout", "86400.5"}, "at most 86400"},
      {{"--timeout", std::string(300, '9')}, "not '99999999999999999999999999999999...'"},
      {{"--address", "198.51.100"}, "--address takes an IPv4 address"},
      {{"--address", "198.51.100.256"}, "--address takes an IPv4 address"},
      {{"--address", "qx1-lab"}, "not 'qx1-lab'"},
      {{"--address", "0.0.0.0"}, "not an instrument's address"},
      {{"--address", "255.255.255.255"}, "not an instrument's address"},
      {{"--address", "224.0.0.1"}, "not an instrument's address"},
      {{"--instrument", ""}, "--instrument needs a name"},
      {{"--instrument", std::string(64, 'n')}, "at most 63 characters"},
      {{"--info", "--list"}, "--info and --list"},
      {{"--quiet", "--verbose"}, "--quiet and --verbose"},
      {{"--list", "--instrument", "QX1"}, "--list asks every instrument"},
      {{"--list", "--address", "198.51.100.2"}, "--list asks every instrument"},
      {{"--list", "--output", "x.zip"}, "retrieves nothing"},
      {{"--info", "--skip-empty"}, "retrieves nothing"},
      {{"--info", "--timeout", "5"}, "retrieves nothing"},
      {{"--json", "--output", "-"}, "both write to stdout"},
      {{"--retry", "11"}, "--retry takes a whole number from 0 to 10, not '11'"},
      {{"--retry", "-1"}, "not '-1'"},
      {{"--retry", "3.5"}, "not '3.5'"},
      {{"--retry", "three"}, "not 'three'"},
      {{"--retry", "1000000000000"}, "not '1000000000000'"},
      {{"--info", "--retry", "2"}, "retrieves nothing"},
      {{"--list", "--retry", "0"}, "retrieves nothing"},
  };
  for (const auto& c : cases) {
    const auto r = cli::ParseFetchOptions(c.args);
    // Only the first 20 characters of the second argument go into the failure label, since some
    // values are 300 characters long.
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 20) : "");
    EXPECT_FALSE(r.options) << what;
    EXPECT_EQ(r.exitCode, tool::kExitUsage) << what;
    EXPECT_TRUE(r.toStderr) << what;
    EXPECT_NE(r.text.find(c.says), std::string::npos) << what << ": " << r.text;
    EXPECT_LT(r.text.size(), 300u) << what << ": a mistake gets a short message";
  }
}

TEST(TimeoutSeconds, AcceptsPositiveSecondsUpToADay) {
  const struct Case {
    const char* text;
    std::optional<milliseconds> limit;
  } cases[] = {
      {"1", milliseconds(1000)},
      {"600", milliseconds(600'000)},
      {"86400", milliseconds(86'400'000)},
      {"0086400", milliseconds(86'400'000)},
      {"2.5", milliseconds(2500)},
      {".5", milliseconds(500)},
      {"3.", milliseconds(3000)},
      {"0.0001", milliseconds(1)},
      {"1.23456", milliseconds(1234)},
      {"0", std::nullopt},
      {"0.000", std::nullopt},
      {"86400.001", std::nullopt},
      {"86401", std::nullopt},
      {"1000000", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"5s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::ParseTimeoutSeconds(c.text), c.limit) << "'" << c.text << "'";
  // Leading zeros count for nothing: 300 zeros and then 1 is one second, while 300 nines is
  // refused as too large.
  EXPECT_EQ(cli::ParseTimeoutSeconds(std::string(300, '9')), std::nullopt);
  EXPECT_EQ(cli::ParseTimeoutSeconds(std::string(300, '0') + "1"), milliseconds(1000));
}

// Help is not an error: it exits 0 with no options, and its text must name every option, the
// one-day limit and the exit code lines.
TEST(FetchOptions, HelpDocumentsEveryOptionAndTheExitCodes) {
  const auto r = cli::ParseFetchOptions({"--help"});
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.exitCode, 0);
  for (const char* text :
       {"--info", "--list", "--instrument", "--address", "--output", "--include-previous", "--force",
        "--skip-empty", "--timeout", "--json", "--quiet", "--verbose", "--version", "86400",
        "Can't connect to instrument.", "Instrument Software is too old to support Log File Upload.",
        "5    the archive", "130", "143"}) {
    EXPECT_NE(r.text.find(text), std::string::npos) << text;
  }
  const auto v = cli::ParseFetchOptions({"--version"});
  EXPECT_EQ(v.text.rfind("tressel-fetch ", 0), 0u);
}

// Before download the line shows whole seconds, so 3400 ms shows as 3 s. While downloading it
// shows decimal megabytes, and with a second argument of 1000 it adds a rate, 12.3 MB/s for
// 12,300,000 bytes.
TEST(ProgressLine, Texts) {
  tool::RetrievalProgress p;
  p.preparingMs = 3400;
  EXPECT_EQ(cli::ProgressText(p, 0), "Preparing the archive... 3 s");
  p.phase = tool::RetrievalProgress::Phase::kDownloading;
  p.bytes = 12'300'000;
  EXPECT_EQ(cli::ProgressText(p, 0), "Received 12.3 MB");
  EXPECT_EQ(cli::ProgressText(p, 1000), "Received 12.3 MB (12.3 MB/s)");
}

// Retry counts further attempts, so the default of 0 means a single try.
TEST(FetchOptions, RetryTakesZeroToTenFurtherAttempts) {
  EXPECT_EQ(cli::ParseFetchOptions({}).options->retry, 0) << "one attempt unless asked";
  for (const int n : {0, 1, 3, 10}) {
    const auto r = cli::ParseFetchOptions({"--retry", std::to_string(n)});
    ASSERT_TRUE(r.options) << n << ": " << r.text;
    EXPECT_EQ(r.options->retry, n);
  }
}

}  // namespace

// A script that asked for JSON gets a usage error as an object too; the message is in the
// one style after "tressel-fetch: " (lower case, no final period), the parser's own
// messages included.
TEST(FetchOptions, AUsageErrorSaysWhetherJsonWasAskedForAndIsInOneStyle) {
  // JSON counts as asked for wherever --json comes before a --, even after the bad option; after
  // -- it is a plain argument, so that case is false.
  const struct Case {
    std::vector<std::string> args;
    bool json;
  } cases[] = {
      {{"--json", "--bogus"}, true},           {{"--bogus", "--json"}, true},
      {{"--json", "--timeout", "soon"}, true}, {{"--json", "--output", "-"}, true},
      {{"--info", "--list"}, false},           {{"--bogus", "--", "--json"}, false},
  };
  for (const auto& c : cases) {
    const auto r = cli::ParseFetchOptions(c.args);
    const std::string what = c.args[0] + " " + c.args[1];
    ASSERT_FALSE(r.options) << what;
    EXPECT_EQ(r.json, c.json) << what;
    ASSERT_FALSE(r.message.empty()) << what;
    // GnuStyle must leave the message unchanged, which means the parser already wrote it in lower
    // case with no final period.
    EXPECT_EQ(r.message, cli::GnuStyle(r.message)) << what << ": " << r.message;
    EXPECT_EQ(r.text, "tressel-fetch: " + r.message + "\nRun with --help for more information.\n") << what;
  }
  // Help with --json is no error, so it asks for no JSON object and exits 0.
  EXPECT_FALSE(cli::ParseFetchOptions({"--json", "--help"}).json) << "help is no error";
  EXPECT_EQ(cli::ParseFetchOptions({"--json", "--help"}).exitCode, 0);
}

// The help is matched across its line breaks, so rewrapping these sentences fails the test, and
// the older wording must be gone.
TEST(FetchOptions, HelpSaysWhatBecomesOfAnArchiveWithoutLogFiles) {
  const std::string help = cli::ParseFetchOptions({"--help"}).text;
  for (const char* text :
       {"is saved like\nany other; with --skip-empty it is not kept", "exit 0, \"nothing\nnew\"",
        "A delivery of 0 bytes is no archive: nothing is saved (exit 4)", "$TMPDIR"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(help.find("An archive that is empty is not saved"), std::string::npos);
}
