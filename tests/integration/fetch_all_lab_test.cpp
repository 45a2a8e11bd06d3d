// tressel-fetch --all against a lab (tests/support/lab.h): fifty instruments fetched from
// by one run, each archive equal to the one its instrument served; a signal in the middle
// of the run leaves no file at any final name that is not a whole archive; and the exit
// codes of a run where some failed and of one where nobody answered.
#include "tests/support/lab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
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

constexpr int kLabSize = 50;

using Ended = testfetch::Run;

// tressel-fetch in a namespace, started at once, with a settings folder of its own, empty:
// --all must not need one, nor write one.
class AllRun {
 public:
  AllRun(const std::string& ns, const std::vector<std::string>& args)
      : program_(ns, testnet::Environment{{"XDG_CONFIG_HOME", configFolder().string()}}),
        process_(program_.Start(args)) {}
  testnet::Process& process() { return *process_; }
  Ended Finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return program_.Finish(*process_, limit);
  }
  fs::path configFolder() const { return dir_.path() / "config"; }

 private:
  testnet::TempDir dir_;
  testfetch::FetchProgram program_;
  std::unique_ptr<testnet::Process> process_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The instrument number of a saved archive's default name, QX<k>-<date>-<time>.zip; 0 for
// any other name (a temporary file, a free name beside another).
int NumberOf(const std::string& fileName) {
  static const std::regex kName(R"(QX([0-9]+)-[0-9]{8}-[0-9]{6}\.zip)");
  std::smatch match;
  return std::regex_match(fileName, match, kName) ? std::stoi(match[1]) : 0;
}

class AllOfALab : public testnet::LabSuite<AllOfALab> {
 public:  // what the lab of the suite is made of
  static constexpr int kSize = kLabSize;
  static testnet::Lab::SimArgs SimArgs() { return testnet::SampleLogsReadySoon(); }

 protected:
  // Every file of the folder is a saved archive of the default name, equal to the archive
  // its instrument served last; the numbers of the instruments they came from.
  static std::set<int> CheckSaved(const fs::path& folder) {
    std::set<int> numbers;
    for (const std::string& name : testfiles::FolderNames(folder)) {
      const int k = NumberOf(name);
      EXPECT_GE(k, 1) << "a file that is no saved archive: " << name;
      EXPECT_LE(k, kLabSize) << name;
      if (k < 1 || k > kLabSize) continue;
      EXPECT_TRUE(numbers.insert(k).second) << "two archives of QX" << k;
      EXPECT_EQ(testfiles::ReadFile(folder / name),
                testfiles::ReadFile(lab().instrument(k).state / "archive.zip"))
          << name << " is not what QX" << k << " served";
    }
    return numbers;
  }
};

TEST_F(AllOfALab, FetchesFromEveryInstrumentEachArchiveAsItsInstrumentServedIt) {
  testnet::TempDir out;
  AllRun run(lab().hostNamespace(),
             {"--all", "--jobs", "16", "--include-previous", "--output", out.path().string() + "/"});
  ASSERT_TRUE(run.process().started()) << run.process().error();
  const Ended ended = run.Finish();
  ASSERT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_EQ(CheckSaved(out.path()).size(), static_cast<std::size_t>(kLabSize));
  // stdout: one saved path per line, nothing else.
  const std::vector<std::string> paths = Lines(ended.out);
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kLabSize));
  for (const std::string& path : paths) {
    EXPECT_EQ(fs::path(path).parent_path(), out.path()) << path;
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // stderr: a line for each instrument, by name and address, then the summary.
  for (int k = 1; k <= kLabSize; ++k) {
    const std::string line = lab().instrument(k).name + " (198.51.100." + std::to_string(k + 1) + "): Saved";
    EXPECT_NE(ended.err.find(line), std::string::npos) << line << " in " << ended.err;
  }
  EXPECT_NE(ended.err.find("50 instruments: 50 saved\n"), std::string::npos) << ended.err;
  // The shared settings were neither needed nor written.
  EXPECT_FALSE(fs::exists(run.configFolder() / "Norvale")) << "the settings were written";
}

TEST_F(AllOfALab, JsonHoldsOneObjectWithEachRetrievalAndOnlyTheNewLogsAreFetchedByDefault) {
  testnet::TempDir out;
  // Every log was uploaded by the run before (or now, by this one): the second run of the
  // night finds nothing new.
  AllRun first(lab().hostNamespace(),
               {"--all", "--jobs", "16", "--quiet", "--skip-empty", "--output", out.path().string() + "/"});
  const Ended fetched = first.Finish();
  ASSERT_EQ(fetched.exitCode, 0) << fetched.err;
  testnet::TempDir again;
  AllRun run(lab().hostNamespace(),
             {"--all", "--jobs", "16", "--skip-empty", "--json", "--output", again.path().string() + "/"});
  const Ended ended = run.Finish();
  ASSERT_EQ(ended.exitCode, 0) << ended.err;
  const nlohmann::json report = nlohmann::json::parse(ended.out);
  EXPECT_EQ(report["outcome"]["word"], "all-succeeded");
  EXPECT_EQ(report["outcome"]["sentence"], "50 instruments: 50 nothing new");
  ASSERT_EQ(report["retrievals"].size(), static_cast<std::size_t>(kLabSize));
  std::set<std::string> names;
  for (const nlohmann::json& retrieval : report["retrievals"]) {
    EXPECT_EQ(retrieval["outcome"]["word"], "nothing-new");
    EXPECT_TRUE(retrieval["path"].is_null());
    EXPECT_TRUE(retrieval.contains("instrument"));
    names.insert(retrieval["instrument"]["name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kLabSize));
  EXPECT_TRUE(testfiles::FolderNames(again.path()).empty()) << "an empty archive was kept";
}

TEST_F(AllOfALab, ASignalMidRunCancelsWhatRunsAndLeavesOnlyWholeArchives) {
  for (const int signal : {SIGTERM, SIGINT}) {
    testnet::TempDir out;
    AllRun run(lab().hostNamespace(),
               {"--all", "--jobs", "4", "--include-previous", "--output", out.path().string() + "/"});
    ASSERT_TRUE(run.process().started()) << run.process().error();
    // Once the first archive is saved, the others are under way or waiting.
    ASSERT_TRUE(testwait::WaitUntil([&] { return run.process().Output().find('\n') != std::string::npos; },
                                    std::chrono::seconds(30)));
    ASSERT_EQ(::kill(run.process().pid(), signal), 0);
    const Ended ended = run.Finish(std::chrono::seconds(10));
    ASSERT_TRUE(ended.exitCode.has_value()) << "it did not end after the signal";
    EXPECT_EQ(*ended.exitCode, 128 + signal) << ended.err;
    const std::set<int> saved = CheckSaved(out.path());
    EXPECT_LT(saved.size(), static_cast<std::size_t>(kLabSize))
        << "the signal came too late to cancel anything";
    EXPECT_EQ(Lines(ended.out).size(), saved.size())
        << "a path printed for each archive kept, and only for those";
    EXPECT_NE(ended.err.find("cancelled"), std::string::npos) << ended.err;
  }
}

// Exit codes of whole runs, each on a small network of its own.
// Three instruments, the second of which refuses to prepare its archive: the others are
// still saved.
class AllOfASmallLab : public testnet::LabSuite<AllOfASmallLab> {
 public:  // what the lab of the suite is made of
  static constexpr int kSize = 3;
  static testnet::Lab::SimArgs SimArgs() {
    return [](int k) {
      std::vector<std::string> args = {"--sample-logs", "2", "--prepare-seconds", "0"};
      if (k == 2) args.insert(args.end(), {"--fault", "prepare-refused=3"});
      return args;
    };
  }
};

TEST_F(AllOfASmallLab, SomeFailedIs8) {
  testnet::TempDir out;
  AllRun run(lab().hostNamespace(), {"--all", "--output", out.path().string() + "/"});
  const Ended ended = run.Finish();
  EXPECT_EQ(ended.exitCode, 8) << ended.err;
  EXPECT_EQ(Lines(ended.out).size(), 2u) << ended.out;
  EXPECT_NE(ended.err.find("tressel-fetch: QX2 (198.51.100.3): "), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find("3 instruments: 2 saved, 1 failed"), std::string::npos) << ended.err;
}

// A network where nobody answers the discovery.
using AllOnAnEmptyNetwork = testnet::OrdinaryNetworkFixture;

TEST_F(AllOnAnEmptyNetwork, NoInstrumentIs1) {
  testnet::TempDir out;
  AllRun run(pair().hostNamespace(), {"--all", "--json", "--output", out.path().string() + "/"});
  const Ended ended = run.Finish();
  EXPECT_EQ(ended.exitCode, 1) << ended.err;
  const nlohmann::json report = nlohmann::json::parse(ended.out);
  EXPECT_EQ(report["outcome"]["word"], "no-instrument");
  EXPECT_TRUE(report["retrievals"].empty());
  EXPECT_TRUE(testfiles::FolderNames(out.path()).empty());
}

}  // namespace
