/*
 * Tests how the option parser takes --all and --jobs. A lab run accepts the options of each
 * retrieval and a job count from 1 to 64, with 4 as the default. Any option that names one
 * instrument, writes to stdout, forces, or asks another question is refused as a usage error on
 * stderr.
 */
#include "cli/fetch_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/words/outcome_words.h"

// --all and --jobs: what a lab's run takes, and what it refuses before anything is sent.
namespace {

// --jobs accepts a leading zero, so "04" is 4, and also the = form; with no arguments the all flag
// is off.
TEST(FetchOptionsAll, TakesTheOptionsOfEachRetrievalAndJobsFrom1To64) {
  auto r = cli::ParseFetchOptions({"--all", "--output", "logs/", "--skip-empty", "--include-previous",
                                   "--timeout", "1800", "--json", "--verbose"});
  ASSERT_TRUE(r.options) << r.text;
  EXPECT_TRUE(r.options->all);
  EXPECT_EQ(r.options->jobs, cli::kDefaultJobs);
  EXPECT_EQ(r.options->jobs, 4);
  EXPECT_EQ(r.options->output, "logs/");

  for (const char* jobs : {"1", "16", "64", "04"}) {
    r = cli::ParseFetchOptions({"--all", "--jobs", jobs});
    ASSERT_TRUE(r.options) << jobs << ": " << r.text;
    EXPECT_EQ(r.options->jobs, std::stoi(jobs));
  }
  r = cli::ParseFetchOptions({"--all", "--jobs=8", "-q"});
  ASSERT_TRUE(r.options) << r.text;
  EXPECT_EQ(r.options->jobs, 8);
  EXPECT_FALSE(cli::ParseFetchOptions({}).options->all);
}

// Each case checks only that the message contains its fragment. A value far beyond int range must
// still get the range message.
TEST(FetchOptionsAll, RefusesWhatDoesNotBelongToALabRun) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--all", "--jobs", "0"}, "--jobs takes a number from 1 to 64, not '0'"},
      {{"--all", "--jobs", "65"}, "--jobs takes a number from 1 to 64, not '65'"},
      {{"--all", "--jobs", "-1"}, "--jobs"},
      {{"--all", "--jobs", "4.5"}, "not '4.5'"},
      {{"--all", "--jobs", "100000000000"}, "--jobs takes a number from 1 to 64"},
      {{"--all", "--jobs", ""}, "--jobs takes a number"},
      {{"--jobs", "4"}, "--jobs belongs to --all"},
      {{"--all", "--info"}, "--all and --info"},
      {{"--all", "--list"}, "--all and --list"},
      {{"--all", "--instrument", "QX1"}, "it takes neither --instrument nor --address"},
      {{"--all", "--address", "198.51.100.2"}, "it takes neither --instrument nor --address"},
      {{"--all", "--output", "-"}, "--output takes a folder"},
      {{"--all", "--force"}, "no --force"},
  };
  for (const Case& c : cases) {
    const auto r = cli::ParseFetchOptions(c.args);
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    EXPECT_FALSE(r.options) << joined;
    EXPECT_EQ(r.exitCode, tool::kExitUsage) << joined;
    EXPECT_TRUE(r.toStderr) << joined;
    EXPECT_NE(r.text.find(c.says), std::string::npos) << joined << ": " << r.text;
  }
}

// The help must carry the exit-code-8 line with exactly this spacing.
TEST(FetchOptionsAll, HelpNamesAllJobsAndExitCode8) {
  const auto r = cli::ParseFetchOptions({"--help"});
  EXPECT_NE(r.text.find("--all"), std::string::npos);
  EXPECT_NE(r.text.find("--jobs"), std::string::npos);
  EXPECT_NE(r.text.find("  8    --all: some retrievals did not succeed"), std::string::npos) << r.text;
}

}  // namespace
