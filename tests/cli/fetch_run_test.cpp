#include "cli/fetch_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/digest.h"
#include "tests/support/files.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/recorded_fetch_output.h"
#include "tests/support/scripted_session.h"
#include "tests/support/zip_builder.h"
#include "tool/byte_size.h"
#include "tool/outcome_words.h"

namespace {

namespace fs = std::filesystem;
using testsession::Delivers;
using testsession::Fails;
using tool::RetrievalResult;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Text(const testzip::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

testzip::Bytes EmptyArchive() { return testzip::Archive({}); }

class FetchRun : public ::testing::Test {
 protected:
  // The run for these arguments (parsed as the program parses them).
  int Run(std::vector<std::string> arguments) {
    const cli::ParseResult parsed = cli::ParseFetchOptions(arguments);
    EXPECT_TRUE(parsed.options.has_value()) << parsed.text;
    if (!parsed.options) return -1;
    cli::FetchServices services;
    services.output = &output_;
    services.signals = &signals_;
    services.makeSession = instrument_.Factory();
    services.listInstruments = [] { return ilink::InstrumentList{}; };
    services.localDateTime = [] { return std::string("20260102-030405"); };
    services.clock = &clock_;
    return cli::RunFetch(*parsed.options, services);
  }
  std::string Folder() const { return dir_.path().string() + "/"; }
  fs::path In(const std::string& name) const { return dir_.path() / name; }

  testnet::TempDir dir_;
  testcli::RecordedOutput output_;
  testcli::RecordedSignals signals_;
  testsession::ScriptedInstrument instrument_;
  testclock::ManualClock clock_;
};

TEST_F(FetchRun, ASavedArchiveGivesItsPathOnStdoutAndTheSentenceOnStderr) {
  instrument_.AddRetrieval(Delivers(testretrieval::GoodArchive()));
  EXPECT_EQ(Run({"--output", Folder()}), tool::kExitSaved) << output_.err;
  const fs::path saved = In("QX1-20260102-030405.zip");
  EXPECT_EQ(output_.out, saved.string() + "\n");
  EXPECT_TRUE(Contains(output_.err, "Connected to QX1")) << output_.err;
  EXPECT_TRUE(Contains(output_.err, "Saved 3 log files")) << output_.err;
  EXPECT_EQ(testfiles::ReadFile(saved), Text(testretrieval::GoodArchive()));
  EXPECT_EQ(instrument_.closes, 1);
  ASSERT_EQ(instrument_.retrievals.size(), 1u);
  EXPECT_FALSE(instrument_.retrievals[0].includePrevious);
}

TEST_F(FetchRun, TheJsonCarriesTheDigestOfTheSavedFile) {
  const testzip::Bytes archive = testretrieval::GoodArchive();
  instrument_.AddRetrieval(Delivers(archive));
  EXPECT_EQ(Run({"--json", "--output", Folder()}), tool::kExitSaved) << output_.err;
  const auto json = nlohmann::json::parse(output_.out);
  const auto digest = platform::Sha256Of(archive.data(), archive.size());
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(json["sha256"], platform::HexDigest(*digest));
  EXPECT_EQ(json["outcome"]["word"], "saved");
  EXPECT_EQ(json["log_files"], 3);
}

TEST_F(FetchRun, AStartThatFailsEndsWithItsCodeAndAsksForNothing) {
  instrument_.AddStart(testsession::CannotConnect());
  EXPECT_EQ(Run({"--output", Folder()}), tool::kExitCannotConnect);
  EXPECT_TRUE(Contains(output_.err, tool::kCannotConnectMessage)) << output_.err;
  EXPECT_TRUE(Contains(output_.err, "Connection refused")) << output_.err;
  EXPECT_TRUE(instrument_.retrievals.empty());
  EXPECT_EQ(output_.out, "");
}

TEST_F(FetchRun, InfoPrintsTheConnectionLineAndRetrievesNothing) {
  EXPECT_EQ(Run({"--info"}), tool::kExitSaved);
  EXPECT_EQ(output_.out, "Connected to QX1 at 198.51.100.2\n");
  EXPECT_TRUE(instrument_.retrievals.empty());
}

TEST_F(FetchRun, TheArchiveGoesToStdoutAndNoFileIsLeft) {
  const testzip::Bytes archive = testretrieval::GoodArchive();
  instrument_.AddRetrieval(Delivers(archive));
  EXPECT_EQ(Run({"--output", "-"}), tool::kExitSaved) << output_.err;
  EXPECT_EQ(output_.stream.bytes, Text(archive));
  EXPECT_EQ(output_.out, "");
  EXPECT_TRUE(Contains(output_.err, "Wrote " + tool::HumanBytes(archive.size()) + " to stdout.")) << output_.err;
  ASSERT_EQ(instrument_.retrievals.size(), 1u);
  EXPECT_FALSE(fs::exists(instrument_.retrievals[0].target.parent_path()));
}

TEST_F(FetchRun, StdoutOnATerminalIsRefusedBeforeTheInstrumentIsAsked) {
  output_.outTerminal = true;
  EXPECT_EQ(Run({"--output", "-"}), tool::kExitUsage);
  EXPECT_EQ(instrument_.starts, 0);
}

TEST_F(FetchRun, AReaderThatGoesAwayIsAWriteFailure) {
  instrument_.AddRetrieval(Delivers(testretrieval::GoodArchive()));
  output_.stream.failAfter = 100;
  EXPECT_EQ(Run({"--output", "-"}), tool::kExitFailed);
  EXPECT_TRUE(Contains(output_.err, "could not be written to stdout")) << output_.err;
}

TEST_F(FetchRun, SkipEmptyKeepsNoEmptyArchiveAndSaysNothingNew) {
  instrument_.AddRetrieval(Delivers(EmptyArchive()));
  EXPECT_EQ(Run({"--skip-empty", "--output", Folder()}), tool::kExitSaved) << output_.err;
  EXPECT_TRUE(testfiles::FolderNames(dir_.path()).empty());
  EXPECT_EQ(output_.out, "");
  EXPECT_TRUE(Contains(output_.err, "Nothing new")) << output_.err;
}

TEST_F(FetchRun, ASignalDuringTheRetrievalCancelsItAndEndsWithTheShellsCode) {
  instrument_.AddRetrieval([this](const tool::RetrievalOptions& options) {
    EXPECT_TRUE(signals_.Send(SIGTERM));
    EXPECT_TRUE(options.cancel != nullptr && options.cancel->cancelled());
    return Fails(RetrievalResult::kCancelled)(options);
  });
  EXPECT_EQ(Run({"--output", Folder()}), 128 + SIGTERM);
  EXPECT_TRUE(Contains(output_.err, "cancelled")) << output_.err;
  EXPECT_EQ(signals_.armed, nullptr);
}

TEST_F(FetchRun, AFileOfTheFinalNameIsRefusedWithoutForce) {
  testzip::WriteBytes(In("logs.zip"), {'o', 'l', 'd'});
  EXPECT_EQ(Run({"--output", In("logs.zip").string()}), tool::kExitUsage);
  EXPECT_TRUE(Contains(output_.err, "already exists")) << output_.err;
  EXPECT_EQ(instrument_.starts, 0);
}

}  // namespace
