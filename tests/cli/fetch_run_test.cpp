/*
 * Runs cli::RunFetch end to end through FetchRunFixture, with a scripted instrument, recorded
 * stdout, stderr and stdout stream, recorded signals and a manual clock. It checks exit codes,
 * what each stream and the folder hold afterward, and what the instrument was asked. Run covers
 * the common case. Loops and per-case folders build FetchServices by hand from ParseFetchOptions,
 * so each case gets its own instrument, output or signal recorder while sharing the fixture's
 * clock_. Waits between attempts advance clock_ instead of sleeping, so each expected wait is a
 * sum of milliseconds. The clock is never reset, so waits are measured as differences.
 */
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
#include "tests/support/fetch_run_fixture.h"
#include "tests/support/recorded_fetch_output.h"
#include "tests/support/scripted_session.h"
#include "tests/support/zip_builder.h"
#include "tool/words/byte_size.h"
#include "tool/words/outcome_words.h"

namespace {

namespace fs = std::filesystem;
using testsession::Delivers;
using testsession::Fails;
using tool::RetrievalResult;

// Substring test, used where only part of stderr is fixed.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Turns archive bytes into a string, so they compare directly with a file's contents or the
// recorded stdout stream.
std::string Text(const testzip::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A zip with no entries, which --skip-empty treats as nothing new.
testzip::Bytes EmptyArchive() { return testzip::Archive({}); }

using FetchRun = testcli::FetchRunFixture;

TEST_F(FetchRun, ASavedArchiveGivesItsPathOnStdoutAndTheSentenceOnStderr) {
  instrument_.AddRetrieval(Delivers(testretrieval::GoodArchive()));
  output_.errTerminal = true;  // a person watching: the connection line, then the sentence
  EXPECT_EQ(Run({"--output", Folder()}), tool::kExitSaved) << output_.err;
  const fs::path saved = In("QX1-20260102-030405.zip");
  // The folder string as given is joined to the default name, with no normalising.
  EXPECT_EQ(output_.out, Folder() + saved.filename().string() + "\n")
      << "the folder as given, with the default name";
  EXPECT_TRUE(Contains(output_.err, "Connected to QX1")) << output_.err;
  EXPECT_TRUE(Contains(output_.err, "Saved 3 log files")) << output_.err;
  EXPECT_EQ(testfiles::ReadFile(saved), Text(testretrieval::GoodArchive()));
  EXPECT_EQ(instrument_.closes, 1);
  ASSERT_EQ(instrument_.retrievals.size(), 1u);
  // A first attempt never asks for previously uploaded logs; only a retry after a download began
  // does.
  EXPECT_FALSE(instrument_.retrievals[0].includePrevious);
}

// The digest is taken from the same bytes the instrument delivered, so a matching "sha256" means
// the saved file is byte for byte that archive.
TEST_F(FetchRun, TheJsonCarriesTheDigestOfTheSavedFile) {
  const testzip::Bytes archive = testretrieval::GoodArchive();
  instrument_.AddRetrieval(Delivers(archive));
  EXPECT_EQ(Run({"--json", "--output", Folder()}), tool::kExitSaved) << output_.err;
  const auto json = nlohmann::json::parse(output_.out);
  const auto digest = platform::Sha256Of(archive.data(), archive.size());
  // Sha256Of returns an optional; the ASSERT stops the test before an empty one is dereferenced.
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(json["sha256"], platform::HexDigest(*digest));
  EXPECT_EQ(json["outcome"]["word"], "saved");
  EXPECT_EQ(json["log_files"], 3);
}

// A failed start ends with its own exit code and prints the cannot-connect message with its
// detail. No retrieval is asked for and stdout stays empty.
TEST_F(FetchRun, AStartThatFailsEndsWithItsCodeAndAsksForNothing) {
  instrument_.AddStart(testsession::CannotConnect());
  EXPECT_EQ(Run({"--output", Folder()}), tool::kExitCannotConnect);
  EXPECT_TRUE(Contains(output_.err, tool::kCannotConnectMessage)) << output_.err;
  EXPECT_TRUE(Contains(output_.err, "Connection refused")) << output_.err;
  EXPECT_TRUE(instrument_.retrievals.empty());
  EXPECT_EQ(output_.out, "");
}

TEST_F(FetchRun, InfoPrintsTheConnectionLineAndRetrievesNothing) {
  // --info counts as a saved exit even though nothing is saved. Its connection line goes to
  // stdout, not stderr.
  EXPECT_EQ(Run({"--info"}), tool::kExitSaved);
  EXPECT_EQ(output_.out, "Connected to QX1 at 198.51.100.2\n");
  EXPECT_TRUE(instrument_.retrievals.empty());
}

TEST_F(FetchRun, TheArchiveGoesToStdoutAndNoFileIsLeft) {
  const testzip::Bytes archive = testretrieval::GoodArchive();
  instrument_.AddRetrieval(Delivers(archive));
  output_.errTerminal = true;
  EXPECT_EQ(Run({"--output", "-"}), tool::kExitSaved) << output_.err;
  EXPECT_EQ(output_.stream.bytes, Text(archive));
  EXPECT_EQ(output_.out, "");
  EXPECT_TRUE(Contains(output_.err, "Wrote " + tool::HumanBytes(archive.size()) + " to stdout."))
      << output_.err;
  ASSERT_EQ(instrument_.retrievals.size(), 1u);
  // The retrieval's target lived in a private folder, and that folder no longer exists once the
  // archive is on stdout.
  EXPECT_FALSE(fs::exists(instrument_.retrievals[0].target.parent_path()));
}

TEST_F(FetchRun, StdoutOnATerminalIsRefusedBeforeTheInstrumentIsAsked) {
  output_.outTerminal = true;
  // Refused with the usage code; starts stays 0, so no session was made.
  EXPECT_EQ(Run({"--output", "-"}), tool::kExitUsage);
  EXPECT_EQ(instrument_.starts, 0);
}

TEST_F(FetchRun, AReaderThatGoesAwayIsAWriteFailure) {
  instrument_.AddRetrieval(Delivers(testretrieval::GoodArchive()));
  // The recorded stream fails once 100 bytes have been written, and the run must end as a write
  // failure.
  output_.stream.failAfter = 100;
  EXPECT_EQ(Run({"--output", "-"}), tool::kExitFailed);
  EXPECT_TRUE(Contains(output_.err, "could not be written to stdout")) << output_.err;
}

TEST_F(FetchRun, SkipEmptyKeepsNoEmptyArchiveAndSaysNothingNew) {
  instrument_.AddRetrieval(Delivers(EmptyArchive()));
  output_.errTerminal = true;
  EXPECT_EQ(Run({"--skip-empty", "--output", Folder()}), tool::kExitSaved) << output_.err;
  // The fixture's folder stays empty, so the empty archive was neither saved nor left behind.
  EXPECT_TRUE(testfiles::FolderNames(dir_.path()).empty());
  EXPECT_EQ(output_.out, "");
  EXPECT_TRUE(Contains(output_.err, "Nothing new")) << output_.err;
}

TEST_F(FetchRun, ASignalDuringTheRetrievalCancelsItAndEndsWithTheShellsCode) {
  // The scripted retrieval raises SIGTERM itself. It then checks that the cancel token in its
  // options is already set before reporting kCancelled.
  instrument_.AddRetrieval([this](const tool::RetrievalOptions& options) {
    EXPECT_TRUE(signals_.Send(SIGTERM));
    EXPECT_TRUE(options.cancel != nullptr && options.cancel->cancelled());
    return Fails(RetrievalResult::kCancelled)(options);
  });
  // Signal exits follow the shell convention of 128 plus the signal number, for example 128 + 15 =
  // 143 for SIGTERM.
  EXPECT_EQ(Run({"--output", Folder()}), 128 + SIGTERM);
  EXPECT_TRUE(Contains(output_.err, "cancelled")) << output_.err;
  // armed back at nullptr shows the handler was disarmed when the run ended.
  EXPECT_EQ(signals_.armed, nullptr);
}

TEST_F(FetchRun, AFileOfTheFinalNameIsRefusedWithoutForce) {
  // The file holds "old"; without --force the run is refused before any start.
  testzip::WriteBytes(In("logs.zip"), {'o', 'l', 'd'});
  EXPECT_EQ(Run({"--output", In("logs.zip").string()}), tool::kExitUsage);
  EXPECT_TRUE(Contains(output_.err, "already exists")) << output_.err;
  EXPECT_EQ(instrument_.starts, 0);
}

// --force --skip-empty: a file that appears at the final name while the archive arrives
// stays as it is, whether the archive turns out empty (nothing new) or not (kept beside).
TEST_F(FetchRun, ForceWithSkipEmptyNeverRemovesAFileThatAppearedDuringTheRetrieval) {
  // Each case has its own TempDir and instrument, so the file written in one case is not seen in
  // the other.
  for (const bool empty : {true, false}) {
    testnet::TempDir dir;
    const fs::path target = dir.path() / "logs.zip";
    testsession::ScriptedInstrument instrument;
    // The callback passed to Delivers writes "mine" at the final name while the archive is
    // arriving. The file therefore appears after the up-front existence check.
    instrument.AddRetrieval(Delivers(empty ? EmptyArchive() : testretrieval::GoodArchive(), [&] {
      testzip::WriteBytes(target, {'m', 'i', 'n', 'e'});
    }));
    testcli::RecordedOutput output;
    const auto parsed = cli::ParseFetchOptions({"--force", "--skip-empty", "--output", target.string()});
    ASSERT_TRUE(parsed.options.has_value());
    cli::FetchServices services;
    services.output = &output;
    services.signals = &signals_;
    services.makeSession = instrument.Factory();
    services.localDateTime = [] { return std::string("20260102-030405"); };
    services.clock = &clock_;
    const int code = cli::RunFetch(*parsed.options, services);
    // In both cases the file at the final name still holds "mine".
    EXPECT_EQ(testfiles::ReadFile(target), "mine") << output.err;
    if (empty) {
      EXPECT_EQ(code, tool::kExitSaved) << output.err;
      EXPECT_EQ(testfiles::FolderNames(dir.path()), std::vector<std::string>{"logs.zip"});
      EXPECT_TRUE(Contains(output.err, "QX1: nothing new")) << output.err;
    } else {
      EXPECT_EQ(code, tool::kExitUsage) << output.err;
      // A non-empty archive is kept beside the file as logs-1.zip, and the run ends with the usage
      // code.
      EXPECT_EQ(testfiles::FolderNames(dir.path()), (std::vector<std::string>{"logs-1.zip", "logs.zip"}));
      EXPECT_TRUE(Contains(output.err, "appeared during the retrieval and was left as it was")) << output.err;
    }
  }
}

// --retry: which failures are tried again, how often, and after which waits (on the
// manual clock, so the waits are counted rather than slept).
TEST_F(FetchRun, RetryTriesAgainOnlyAfterAFailureThatMayPassWithTheWaitsInTurn) {
  const struct {
    const char* what;
    RetrievalResult failure;
    const char* retry;
    std::size_t retrievals;  // every one fails
    // The waits grow per attempt: two retries wait 5000 + 30000 = 35000 ms. Five retries wait
    // 5000, 30000, 120000, 300000, then 300000 again, staying at 300000.
    std::uint32_t waitedMs;
  } cases[] = {
      {"no answer, twice more", RetrievalResult::kNoAnswer, "2", 3, 35'000},
      {"cut off, five more", RetrievalResult::kCutOff, "5", 6, 5'000 + 30'000 + 120'000 + 300'000 + 300'000},
      {"preparation failed, once more", RetrievalResult::kPreparationFailed, "1", 2, 5'000},
      {"no retry asked", RetrievalResult::kNoAnswer, "0", 1, 0},
      {"refused: not again", RetrievalResult::kPrepareRefused, "3", 1, 0},
      {"time limit: not again", RetrievalResult::kPreparationTimedOut, "3", 1, 0},
      {"write failed: not again", RetrievalResult::kWriteFailed, "3", 1, 0},
      {"empty: not again", RetrievalResult::kEmpty, "3", 1, 0},
  };
  for (const auto& c : cases) {
    testsession::ScriptedInstrument instrument;
    // Twelve failures are queued, more than any case can use; the most is six.
    for (int i = 0; i < 12; ++i) instrument.AddRetrieval(Fails(c.failure));
    output_ = testcli::RecordedOutput();
    const std::uint32_t before = clock_.Now();
    cli::FetchServices services;
    services.output = &output_;
    services.signals = &signals_;
    services.makeSession = instrument.Factory();
    services.localDateTime = [] { return std::string("20260102-030405"); };
    services.clock = &clock_;
    const auto parsed = cli::ParseFetchOptions({"--retry", c.retry, "--json", "--output", Folder()});
    ASSERT_TRUE(parsed.options.has_value()) << parsed.text;
    EXPECT_EQ(cli::RunFetch(*parsed.options, services), tool::kExitFailed) << c.what;
    EXPECT_EQ(instrument.retrievals.size(), c.retrievals) << c.what;
    EXPECT_EQ(clock_.Now() - before, c.waitedMs) << c.what;
    // Retrying a failed retrieval uses the one session, so starts stays 1.
    EXPECT_EQ(instrument.starts, 1) << c.what << ": the session reconnects by itself";
    const auto json = nlohmann::json::parse(output_.out);
    // With --retry 0 the JSON has no "attempts" key. Any other value adds "attempts" and
    // "retried_with_previous".
    if (std::string(c.retry) != "0") {
      EXPECT_EQ(json["attempts"], c.retrievals) << c.what;
      EXPECT_EQ(json["retried_with_previous"], false) << c.what;
    } else {
      EXPECT_FALSE(json.contains("attempts")) << "without --retry the JSON is as it was";
    }
  }
}

TEST_F(FetchRun, ARetryAfterTheDownloadBeganAsksForThePreviouslyUploadedLogsAndSaysSo) {
  // The sequence is: no answer, then cut off after 40000 bytes, then a good archive.
  instrument_.AddRetrieval(Fails(RetrievalResult::kNoAnswer));
  instrument_.AddRetrieval(Fails(RetrievalResult::kCutOff, true, 40000));
  instrument_.AddRetrieval(Delivers(testretrieval::GoodArchive()));
  EXPECT_EQ(Run({"--retry", "3", "--json", "--output", Folder()}), tool::kExitSaved) << output_.err;
  ASSERT_EQ(instrument_.retrievals.size(), 3u);
  EXPECT_FALSE(instrument_.retrievals[0].includePrevious);
  EXPECT_FALSE(instrument_.retrievals[1].includePrevious) << "nothing had been sent after the first";
  // Only the attempt after the cut-off asks for previous logs, because data had begun to arrive.
  EXPECT_TRUE(instrument_.retrievals[2].includePrevious);
  // --retry 3 allows four attempts in all, so the messages count "of 4". The waits are 5 s, then
  // 30 s.
  EXPECT_TRUE(Contains(output_.err, "Trying again in 5 s (attempt 2 of 4).")) << output_.err;
  EXPECT_TRUE(Contains(output_.err,
                       "Trying again in 30 s (attempt 3 of 4). The instrument may already count "
                       "these logs as uploaded, so the next attempt asks for the previously "
                       "uploaded logs too."))
      << output_.err;
  const auto json = nlohmann::json::parse(output_.out);
  EXPECT_EQ(json["attempts"], 3);
  EXPECT_EQ(json["retried_with_previous"], true);
  EXPECT_EQ(json["outcome"]["word"], "saved");
}

TEST_F(FetchRun, RetryConnectsAgainWithANewSessionWhenTheInstrumentCannotBeReached) {
  // Two refused starts then a ready one: each retry after a failed start makes a new session.
  // Starts, targets and closes all reach 3.
  instrument_.AddStart(testsession::CannotConnect());
  instrument_.AddStart(testsession::CannotConnect());
  instrument_.AddStart(testsession::ReadyStart());
  instrument_.AddRetrieval(Delivers(testretrieval::GoodArchive()));
  const std::uint32_t before = clock_.Now();
  EXPECT_EQ(Run({"--retry", "2", "--output", Folder()}), tool::kExitSaved) << output_.err;
  EXPECT_EQ(instrument_.starts, 3);
  EXPECT_EQ(instrument_.targets.size(), 3u);
  EXPECT_EQ(instrument_.closes, 3) << "every session made is closed";
  // The two waits, 5000 + 30000 ms, plus the single poll pause of the successful retrieval.
  EXPECT_EQ(clock_.Now() - before, 35'000u + tool::kStatusPollIntervalMs)
      << "two waits and the one poll's pause";
  EXPECT_TRUE(Contains(output_.err,
                       "Can't connect to instrument.\ntressel-fetch: connect: Connection "
                       "refused\nTrying again in 5 s (attempt 2 of 3)."))
      << output_.err;

  // Without an attempt left the start's failure is the run's.
  output_ = testcli::RecordedOutput();
  testsession::ScriptedInstrument refusing;
  refusing.AddStart(testsession::CannotConnect());
  cli::FetchServices services;
  services.output = &output_;
  services.signals = &signals_;
  services.makeSession = refusing.Factory();
  // No file is saved in this part, so the name never matters.
  services.localDateTime = [] { return std::string("x"); };
  services.clock = &clock_;
  // --retry 1 gives two attempts; both starts fail, and the run ends with the cannot-connect code.
  const auto parsed = cli::ParseFetchOptions({"--retry", "1", "--output", Folder()});
  ASSERT_TRUE(parsed.options.has_value());
  EXPECT_EQ(cli::RunFetch(*parsed.options, services), tool::kExitCannotConnect);
  EXPECT_EQ(refusing.starts, 2);
}

TEST_F(FetchRun, ASignalDuringTheWaitBeforeAnotherAttemptEndsTheRunAtOnce) {
  // false fails the first retrieval; true fails the first start. Either way the run then waits
  // before another attempt.
  for (const bool beforeConnecting : {false, true}) {
    testsession::ScriptedInstrument instrument;
    if (beforeConnecting) {
      instrument.AddStart(testsession::CannotConnect());
    } else {
      instrument.AddRetrieval(Fails(RetrievalResult::kNoAnswer));
    }
    testcli::RecordedOutput output;
    testcli::RecordedSignals signals;
    // onErr sees each piece of stderr as it is written, so SIGINT arrives during the wait
    // announced by "Trying again".
    output.onErr = [&](const std::string& text) {
      if (Contains(text, "Trying again")) {
        EXPECT_TRUE(signals.Send(SIGINT)) << "the wait is armed";
      }
    };
    cli::FetchServices services;
    services.output = &output;
    services.signals = &signals;
    services.makeSession = instrument.Factory();
    services.localDateTime = [] { return std::string("x"); };
    services.clock = &clock_;
    const std::uint32_t before = clock_.Now();
    const auto parsed = cli::ParseFetchOptions({"--retry", "5", "--output", Folder()});
    ASSERT_TRUE(parsed.options.has_value());
    EXPECT_EQ(cli::RunFetch(*parsed.options, services), 128 + SIGINT) << output.err;
    EXPECT_TRUE(Contains(output.err, "Cancelled while waiting to try again.")) << output.err;
    // Less than the first 5000 ms wait passed, so the wait ended at the signal rather than running
    // out.
    EXPECT_LT(clock_.Now() - before, 5'000u);
    // No retrieval when the start failed, one otherwise. In neither case is a second session
    // started.
    EXPECT_EQ(instrument.retrievals.size(), beforeConnecting ? 0u : 1u);
    EXPECT_EQ(instrument.starts, 1);
    EXPECT_EQ(signals.armed, nullptr);
  }
}

}  // namespace
