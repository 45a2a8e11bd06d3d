#include "cli/fetch_options.h"

#include <gtest/gtest.h>

#include "cli/progress_line.h"
#include "tool/outcome_words.h"

namespace {

TEST(FetchOptions, Flags) {
  const auto r = cli::ParseFetchOptions({"--include-previous", "--force", "--output", "a.txt",
                                         "--timeout", "2.5", "--quiet"});
  ASSERT_TRUE(r.options) << r.text;
  EXPECT_TRUE(r.options->includePrevious);
  EXPECT_TRUE(r.options->force);
  EXPECT_TRUE(r.options->quiet);
  EXPECT_FALSE(r.options->info);
  EXPECT_EQ(r.options->output, "a.txt");
  EXPECT_EQ(r.options->timeoutSeconds, 2.5);
}

TEST(FetchOptions, Defaults) {
  const auto r = cli::ParseFetchOptions({});
  ASSERT_TRUE(r.options);
  EXPECT_FALSE(r.options->output);
  EXPECT_FALSE(r.options->timeoutSeconds);
}

TEST(FetchOptions, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--timeout", "0"}, {"--timeout", "soon"}, {"--output"}, {"--output", ""}, {"extra"},
  };
  for (const auto& args : cases) {
    const auto r = cli::ParseFetchOptions(args);
    EXPECT_FALSE(r.options) << args[0];
    EXPECT_EQ(r.exitCode, tool::kExitUsage) << args[0];
    EXPECT_TRUE(r.toStderr);
  }
}

TEST(FetchOptions, HelpDocumentsTheExitCodes) {
  const auto r = cli::ParseFetchOptions({"--help"});
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.exitCode, 0);
  for (const char* text : {"--include-previous", "--force", "--output", "--timeout", "--quiet",
                           "--info", "--version", "Can't connect to instrument.",
                           "Instrument Software is too old to support Log File Upload.", "5  the archive"}) {
    EXPECT_NE(r.text.find(text), std::string::npos) << text;
  }
  const auto v = cli::ParseFetchOptions({"--version"});
  EXPECT_EQ(v.text.rfind("tressel-fetch ", 0), 0u);
}

TEST(ProgressLine, Texts) {
  tool::RetrievalProgress p;
  p.preparingMs = 3400;
  EXPECT_EQ(cli::ProgressText(p, 0), "Preparing the archive... 3 s");
  p.phase = tool::RetrievalProgress::Phase::kDownloading;
  p.bytes = 12'300'000;
  EXPECT_EQ(cli::ProgressText(p, 0), "Received 12.3 MB");
  EXPECT_EQ(cli::ProgressText(p, 1000), "Received 12.3 MB (12.3 MB/s)");
  EXPECT_EQ(cli::HumanBytes(999), "999 bytes");
  EXPECT_EQ(cli::HumanBytes(1500), "1.5 kB");
  EXPECT_EQ(cli::HumanBytes(2'500'000'000ull), "2.50 GB");
}

}  // namespace
