// tressel-fetch --retry against ardo-sim, as the nightly job meets an instrument: one that
// is not there yet when the job starts and comes back during the first wait, and one that
// cuts every download off. The waits are the program's own (5 s before the second
// attempt); the test waits for what the program says, within bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class FetchRetry : public testnet::OrdinaryNetworkFixture {
 protected:
  void TearDown() override {
    fetch_.reset();
    sim_.reset();
    OrdinaryNetworkFixture::TearDown();
  }
  testnet::Environment Env() const { return {{"XDG_CONFIG_HOME", config_.path().string()}}; }
  fs::path StatsFile() const { return state_.path() / "stats.txt"; }
  int Stat(const std::string& key) const {
    const std::string value = testfiles::ReadKeyValues(StatsFile())[key];
    return value.empty() ? 0 : std::stoi(value);
  }
  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--address", "198.51.100.2", "--state", state_.path().string(),
                                     "--sample-logs", "3", "--prepare-seconds", "0", "--stats",
                                     StatsFile().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    sim_ = testnet::StartSimulator(pair(), args, Env(), &error);
    ASSERT_NE(sim_, nullptr) << error;
  }
  // tressel-fetch at the simulator's address (no discovery), stdout and stderr to files.
  void StartFetch(std::vector<std::string> args) {
    std::vector<std::string> argv = {"-c", "exec \"$0\" \"$@\" >\"$FETCH_TEST_OUT\" 2>\"$FETCH_TEST_ERR\"",
                                     TRESSEL_FETCH_PATH, "--address", "198.51.100.2", "--instrument", "QX1"};
    argv.insert(argv.end(), args.begin(), args.end());
    testnet::Environment env = Env();
    env.emplace_back("FETCH_TEST_OUT", OutFile().string());
    env.emplace_back("FETCH_TEST_ERR", ErrFile().string());
    fetch_ = std::make_unique<testnet::Process>(pair().hostNamespace(), "/bin/bash", argv, env);
    ASSERT_TRUE(fetch_->started()) << fetch_->error();
  }
  fs::path OutFile() const { return texts_.path() / "stdout.txt"; }
  fs::path ErrFile() const { return texts_.path() / "stderr.txt"; }
  std::string Err() const { return testfiles::ReadFile(ErrFile()); }

  testnet::TempDir config_, state_, texts_, out_;
  std::unique_ptr<testnet::Process> sim_, fetch_;
};

TEST_F(FetchRetry, AnInstrumentThatComesBackDuringTheWaitIsFetchedOnTheNextAttempt) {
  const fs::path target = out_.path() / "logs.zip";
  StartFetch({"--retry", "2", "--output", target.string()});
  ASSERT_TRUE(testwait::WaitUntil([&] { return Contains(Err(), "Trying again in 5 s (attempt 2 of 3)."); },
                                  std::chrono::seconds(60)))
      << Err();
  StartSim();
  const std::optional<int> code = fetch_->WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value()) << Err();
  EXPECT_EQ(*code, 0) << Err();
  EXPECT_TRUE(Contains(Err(), "Can't connect to instrument.")) << Err();
  EXPECT_TRUE(Contains(Err(), "QX1: saved 3 log files")) << "stderr is no terminal: the journal's line; " << Err();
  EXPECT_EQ(testfiles::ReadFile(OutFile()), target.string() + "\n");
  EXPECT_EQ(testfiles::EntriesIn(target), 3);
}

TEST_F(FetchRetry, ADownloadCutOffIsTriedAgainWithThePreviouslyUploadedLogs) {
  StartSim({"--archive-bytes", "64K", "--fault", "drop-after-frame=1"});
  StartFetch({"--retry", "1", "--json", "--output", (out_.path() / "logs.zip").string()});
  const std::optional<int> code = fetch_->WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value()) << Err();
  EXPECT_EQ(*code, 4) << Err();
  EXPECT_TRUE(Contains(Err(), "asks for the previously uploaded logs too")) << Err();
  const auto json = nlohmann::json::parse(testfiles::ReadFile(OutFile()), nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << testfiles::ReadFile(OutFile());
  EXPECT_EQ(json["outcome"]["word"], "cut-off");
  EXPECT_EQ(json["attempts"], 2);
  EXPECT_EQ(json["retried_with_previous"], true);
  EXPECT_TRUE(testwait::WaitUntil([&] { return Stat("prepare") == 2; }, std::chrono::seconds(10)))
      << "two prepare requests, one per attempt";
  EXPECT_EQ(testfiles::FolderNames(out_.path()), std::vector<std::string>{}) << "nothing is left of a cut-off";
}

}  // namespace
