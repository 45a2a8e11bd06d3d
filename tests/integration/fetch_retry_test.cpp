// tressel-fetch --retry against ardo-sim, as the nightly job meets an instrument: one that
// is not there yet when the job starts and comes back during the first wait, and one that
// cuts every download off. The waits are the program's own (5 s before the second
// attempt); the test waits for what the program says, within bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fetch_program.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps one run of the program open across a test in running_, so the simulator can be started
// while that run waits between attempts.
class FetchRetry : public testfetch::FetchFixture {
 protected:
  void TearDown() override {
    // running_ is released before FetchFixture::TearDown runs, so the program's Process goes
    // before whatever the fixture tears down.
    running_.reset();
    FetchFixture::TearDown();
  }
  int Stat(const std::string& key) const {
    // The map's operator[] gives an empty string for a key the simulator has not written yet. That
    // key counts as 0, so polling a stat before the file has it returns 0 instead of throwing from
    // std::stoi.
    const std::string value = testfiles::ReadKeyValues(StatsFile())[key];
    return value.empty() ? 0 : std::stoi(value);
  }
  void StartSim(std::vector<std::string> extra = {}) {
    // There is no --register here: the program gets the address on its command line from
    // StartFetch, so the settings are never consulted.
    std::vector<std::string> args = {"--address",         "198.51.100.2",
                                     "--state",           state_.path().string(),
                                     "--sample-logs",     "3",
                                     "--prepare-seconds", "0",
                                     "--stats",           StatsFile().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    StartSimWith(args);
  }
  // tressel-fetch at the simulator's address (no discovery).
  void StartFetch(std::vector<std::string> args) {
    // The fixed options go in front, so a test's own options come after them.
    args.insert(args.begin(), {"--address", "198.51.100.2", "--instrument", "QX1"});
    running_ = fetch_->Start(args);
    ASSERT_TRUE(running_->started()) << running_->error();
  }
  testfetch::Run Finish() { return fetch_->Finish(*running_, std::chrono::seconds(60)); }
  std::string Err() const { return fetch_->Err(); }

  std::unique_ptr<testnet::Process> running_;
};

TEST_F(FetchRetry, AnInstrumentThatComesBackDuringTheWaitIsFetchedOnTheNextAttempt) {
  const fs::path target = out_.path() / "logs.zip";
  // --retry 2 means one attempt plus two retries: three in all, hence "attempt 2 of 3".
  StartFetch({"--retry", "2", "--output", target.string()});
  // The simulator starts only after the first attempt has failed and the program has announced its
  // 5 s wait. This makes the second attempt the first one that can reach it.
  ASSERT_TRUE(testwait::WaitUntil([&] { return Contains(Err(), "Trying again in 5 s (attempt 2 of 3)."); },
                                  std::chrono::seconds(60)))
      << Err();
  StartSim();
  const testfetch::Run run = Finish();
  ASSERT_TRUE(run.exitCode.has_value()) << run.err;
  EXPECT_EQ(*run.exitCode, 0) << run.err;
  // The first attempt's failure stays in stderr even though the run as a whole succeeds.
  EXPECT_TRUE(Contains(run.err, "Can't connect to instrument.")) << run.err;
  EXPECT_TRUE(Contains(run.err, "QX1: saved 3 log files"))
      << "stderr is no terminal: the journal's line; " << run.err;
  // stdout holds nothing but the saved path and a newline, for a script to read.
  EXPECT_EQ(run.out, target.string() + "\n");
  EXPECT_EQ(testfiles::EntriesIn(target), 3);
}

TEST_F(FetchRetry, ADownloadCutOffIsTriedAgainWithThePreviouslyUploadedLogs) {
  // Each attempt's download is dropped after its first frame, so no attempt can finish.
  StartSim({"--archive-bytes", "64K", "--fault", "drop-after-frame=1"});
  // --retry 1 gives two attempts, matching "attempts" of 2 below.
  StartFetch({"--retry", "1", "--json", "--output", (out_.path() / "logs.zip").string()});
  const testfetch::Run run = Finish();
  ASSERT_TRUE(run.exitCode.has_value()) << run.err;
  EXPECT_EQ(*run.exitCode, 4) << run.err;
  EXPECT_TRUE(Contains(run.err, "asks for the previously uploaded logs too")) << run.err;
  // Passing false for allow_exceptions makes a malformed stdout give a discarded value instead of
  // a throw; the next line checks for that.
  const auto json = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << run.out;
  EXPECT_EQ(json["outcome"]["word"], "cut-off");
  EXPECT_EQ(json["attempts"], 2);
  EXPECT_EQ(json["retried_with_previous"], true);
  // The simulator may write its stats after the program has exited, so the count is polled rather
  // than read once.
  EXPECT_TRUE(testwait::WaitUntil([&] { return Stat("prepare") == 2; }, std::chrono::seconds(10)))
      << "two prepare requests, one per attempt";
  EXPECT_EQ(testfiles::FolderNames(out_.path()), std::vector<std::string>{}) << "nothing is left of a cut-off";
}

}  // namespace
