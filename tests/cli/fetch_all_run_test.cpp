/*
 * Builds run options with ParseFetchOptions and runs RunAll with injected services: a fixed
 * instrument list, a fixed clock, recorded output and a session factory. The factory records each
 * connect target and hands it to the scripted instrument for that address. Each test adds
 * instruments with Add and scripts their answers. It then checks the exit code, the targets asked,
 * the files left in the temporary folder, and the printed lines or JSON report.
 */
#include "cli/fetch_all_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/wire/dotted_address.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/recorded_fetch_output.h"
#include "tests/support/scripted_session.h"
#include "tests/support/zip_builder.h"
#include "tool/words/outcome_words.h"

// The --all run over scripted instruments: what each retrieval is asked, and what the run
// prints and ends with.
namespace {

using ilink::Ipv4Address;
namespace fs = std::filesystem;
using testsession::Delivers;

// A signal as the run sees it, readable from the run's threads.
class LabSignals final : public cli::FetchSignals {
 public:
  // Keeps the token the run arms, so a test could cancel through it. No test here raises a signal,
  // so Received stays 0.
  void Arm(tool::CancelToken* cancel) override { armed = cancel; }
  int Received() override { return received.load(); }
  std::atomic<tool::CancelToken*> armed{nullptr};
  std::atomic<int> received{0};
};

// Sets the listed address and the sender address to the same value, so either one finds the same
// script.
ilink::ListedInstrument Listed(const std::string& name, std::uint8_t last) {
  ilink::ListedInstrument instrument;
  instrument.name = name;
  instrument.address = instrument.senderAddress = Ipv4Address(198, 51, 100, last);
  return instrument;
}

class LabRunTest : public ::testing::Test {
 protected:
  // One scripted instrument per address; one retrieval at a time, so that each script is
  // used by one thread.
  int Run(std::vector<std::string> extra = {}) {
    // The trailing slash marks --output as a folder. --jobs 1 keeps retrievals one after another,
    // so each script is used by one thread.
    std::vector<std::string> args = {"--all", "--jobs", "1", "--output", dir_.path().string() + "/"};
    args.insert(args.end(), extra.begin(), extra.end());
    const cli::ParseResult parsed = cli::ParseFetchOptions(args);
    EXPECT_TRUE(parsed.options) << parsed.text;
    cli::FetchServices services;
    services.output = &output_;
    services.signals = &signals_;
    // Returns a copy of the list on each call, so instruments added before Run are all listed.
    services.listInstruments = [this] { return list_; };
    // A fixed clock makes the saved file name known in advance.
    services.localDateTime = [] { return std::string("20261217-023000"); };
    services.makeSession =
        [this](const ilink::ConnectTarget& target) -> std::unique_ptr<tool::InstrumentSession> {
      // The target is recorded before the lookup. at() throws for an address with no script, which
      // fails the test instead of creating an empty script.
      targets_.push_back(target);
      return scripts_.at(target.address).Factory()(target);
    };
    return cli::RunAll(*parsed.options, services);
  }
  // Ready under its own name unless the test scripts another start.
  testsession::ScriptedInstrument& Add(const std::string& name, std::uint8_t last, bool ready = true) {
    list_.instruments.push_back(Listed(name, last));
    testsession::ScriptedInstrument& script = scripts_[Ipv4Address(198, 51, 100, last)];
    // With ready false the test scripts its own start, such as a failed connect.
    if (ready) script.AddStart(testsession::ReadyStart(name.c_str()));
    return script;
  }

  testnet::TempDir dir_;
  ilink::InstrumentList list_;
  // Keyed by the 32-bit address, the value ConnectTarget carries and Run looks up.
  std::map<std::uint32_t, testsession::ScriptedInstrument> scripts_;
  std::vector<ilink::ConnectTarget> targets_;
  testcli::RecordedOutput output_;
  LabSignals signals_;
};

TEST_F(LabRunTest, EachInstrumentByItsAddressAndNameIntoTheFolderThenTheSummary) {
  const testzip::Bytes logs = testzip::Archive(testzip::ThreeLogs());
  // QX1 delivers three logs and is saved. QX2 cannot connect. QX3 delivers an empty archive, which
  // --skip-empty does not keep. One failure among three gives kExitSomeFailed.
  Add("QX1", 2).AddRetrieval(Delivers(logs));
  Add("QX2", 3, false).AddStart(testsession::CannotConnect());
  Add("QX3", 4).AddRetrieval(Delivers(testzip::Archive({})));
  EXPECT_EQ(Run({"--skip-empty"}), tool::kExitSomeFailed) << output_.err;

  ASSERT_EQ(targets_.size(), 3u);
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    EXPECT_EQ(targets_[i].kind, ilink::ConnectTarget::Kind::kAddress) << "no search by name, no settings";
    EXPECT_EQ(targets_[i].address, list_.instruments[i].address);
    EXPECT_EQ(targets_[i].name, list_.instruments[i].name);
  }
  // The name is the instrument name, a dash, the fixed clock's text and ".zip".
  const fs::path saved = dir_.path() / "QX1-20261217-023000.zip";
  // The folder as given, with the default name.
  EXPECT_EQ(output_.out, dir_.path().string() + "/" + saved.filename().string() + "\n")
      << "the saved path alone, once";
  EXPECT_EQ(testzip::ReadBytes(saved), logs);
  // Only QX1's archive is in the folder afterwards.
  EXPECT_EQ(testfiles::FolderNames(dir_.path()), std::vector<std::string>{saved.filename().string()})
      << "the empty archive of QX3 is not kept";
  EXPECT_NE(output_.err.find("QX1 (198.51.100.2): Saved 3 log files"), std::string::npos) << output_.err;
  EXPECT_NE(output_.err.find("tressel-fetch: QX2 (198.51.100.3): Can't connect to instrument."),
            std::string::npos)
      << output_.err;
  EXPECT_NE(output_.err.find("QX3 (198.51.100.4): Nothing new"), std::string::npos) << output_.err;
  EXPECT_NE(output_.err.find("tressel-fetch: 3 instruments: 1 saved, 1 nothing new, 1 failed\n"),
            std::string::npos)
      << output_.err;
  // Without --include-previous the retrieval is asked for new logs only.
  EXPECT_EQ(scripts_[Ipv4Address(198, 51, 100, 2)].retrievals.at(0).includePrevious, false);
}

TEST_F(LabRunTest, JsonIsOneObjectWithEachRetrievalAsASingleRunPrintsIt) {
  Add("QX1", 2).AddRetrieval(Delivers(testzip::Archive(testzip::ThreeLogs())));
  Add("QX2", 3).AddRetrieval(Delivers(testzip::Archive(testzip::ThreeLogs())));
  // Both instruments save, so the run exits with kExitSaved, and the report's outcome word is
  // "all-succeeded" with exit code 0.
  EXPECT_EQ(Run({"--json", "--include-previous"}), tool::kExitSaved) << output_.err;
  const nlohmann::json report = nlohmann::json::parse(output_.out);
  EXPECT_EQ(report["outcome"]["word"], "all-succeeded");
  EXPECT_EQ(report["outcome"]["exit_code"], 0);
  ASSERT_EQ(report["retrievals"].size(), 2u);
  for (const nlohmann::json& retrieval : report["retrievals"]) {
    EXPECT_EQ(retrieval["outcome"]["word"], "saved");
    EXPECT_TRUE(retrieval["path"].is_string());
    EXPECT_EQ(retrieval["log_files"], 3);
    EXPECT_TRUE(retrieval.contains("sha256"));
  }
  // The option reaches each retrieval; this checks the second one.
  EXPECT_TRUE(scripts_[Ipv4Address(198, 51, 100, 3)].retrievals.at(0).includePrevious);
}

TEST_F(LabRunTest, NobodyAnsweringIsExit1AndAFileForOutputIsAUsageError) {
  // With an empty list nothing connects, and the run exits with kExitCannotConnect.
  EXPECT_EQ(Run(), tool::kExitCannotConnect);
  EXPECT_NE(output_.err.find("No instrument answered"), std::string::npos) << output_.err;
  EXPECT_TRUE(targets_.empty());

  // An instrument is now listed, so an empty targets_ below shows that the usage check comes
  // before any connect.
  Add("QX1", 2);
  const cli::ParseResult parsed = cli::ParseFetchOptions(
      {"--all", "--output", (dir_.path() / "one.zip").string()});
  ASSERT_TRUE(parsed.options);
  cli::FetchServices services;
  services.output = &output_;
  services.signals = &signals_;
  services.listInstruments = [this] { return list_; };
  // makeSession is left unset here; targets_ staying empty shows that no session was requested.
  EXPECT_EQ(cli::RunAll(*parsed.options, services), tool::kExitUsage);
  EXPECT_NE(output_.err.find("--output takes a folder"), std::string::npos) << output_.err;
  EXPECT_TRUE(targets_.empty()) << "nothing asked";
}

}  // namespace
