#pragma once
// tressel-fetch as a script runs it: in the host namespace, with stdout and stderr kept
// apart (stdout is what a script reads; stderr is for people), and optionally with stdout
// going into a pipe. The program's pid is its own (bash execs it), so a test can signal
// it; through a pipe bash waits for both ends and gives the program's exit code
// (pipefail).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"

namespace testfetch {

struct Run {
  std::optional<int> exitCode;  // or -signal; nothing when it did not end in time
  std::string out;              // stdout
  std::string err;              // stderr
  std::string Both() const { return "stdout: [" + out + "] stderr: [" + err + "]"; }
};

class FetchProgram {
 public:
  // `env` is given to every run (XDG_CONFIG_HOME, usually).
  FetchProgram(const testnet::NamespacePair& pair, testnet::Environment env)
      : pair_(pair), env_(std::move(env)) {}

  // Starts a run; with `pipeInto`, stdout goes through a pipe into that file.
  std::unique_ptr<testnet::Process> Start(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& pipeInto = std::nullopt,
                                          const testnet::Environment& extra = {}) {
    const std::string script = pipeInto ? "set -o pipefail; \"$0\" \"$@\" 2>\"$FETCH_TEST_ERR\" | cat >\"$FETCH_TEST_PIPE\""
                                        : "exec \"$0\" \"$@\" 2>\"$FETCH_TEST_ERR\"";
    std::vector<std::string> argv = {"-c", script, TRESSEL_FETCH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    testnet::Environment env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    env.emplace_back("FETCH_TEST_ERR", ErrFile().string());
    if (pipeInto) env.emplace_back("FETCH_TEST_PIPE", pipeInto->string());
    std::error_code ec;
    std::filesystem::remove(ErrFile(), ec);
    return std::make_unique<testnet::Process>(pair_.hostNamespace(), "/bin/bash", argv, env);
  }
  Run Finish(testnet::Process& fetch, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Run run;
    run.exitCode = fetch.WaitForExit(limit);
    run.out = fetch.Output();
    run.err = testfiles::ReadFile(ErrFile());
    return run;
  }
  Run operator()(const std::vector<std::string>& args,
                 const std::optional<std::filesystem::path>& pipeInto = std::nullopt,
                 const testnet::Environment& extra = {}) {
    auto fetch = Start(args, pipeInto, extra);
    if (!fetch->started()) return Run{std::nullopt, "", fetch->error()};
    return Finish(*fetch);
  }

 private:
  std::filesystem::path ErrFile() const { return dir_.path() / "stderr.txt"; }

  const testnet::NamespacePair& pair_;
  testnet::Environment env_;
  testnet::TempDir dir_;
};

// The one JSON object a run printed on stdout (a failure of the test, and an empty object,
// when stdout holds anything else).
inline nlohmann::json JsonOf(const Run& run) {
  try {
    return nlohmann::json::parse(run.out);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << e.what() << ": " << run.Both();
    return nlohmann::json::object();
  }
}

// tressel-fetch against ardo-sim on an ordinary network: the settings live in a folder of
// the test's own (Env), the simulator's state and counters in another, the archives in a
// third. A suite adds the simulator's start it needs (StartSimWith).
class FetchFixture : public testnet::OrdinaryNetworkFixture {
 protected:
  void SetUp() override {
    OrdinaryNetworkFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fetch_ = std::make_unique<FetchProgram>(pair(), Env());
  }
  void TearDown() override {
    sim_.reset();
    fetch_.reset();
    OrdinaryNetworkFixture::TearDown();
  }

  // The simulator (the one before it ended first) with these arguments.
  void StartSimWith(const std::vector<std::string>& args) {
    sim_.reset();
    std::string error;
    sim_ = testnet::StartSimulator(pair(), args, Env(), &error);
    ASSERT_NE(sim_, nullptr) << error;
  }

  testnet::Environment Env() const { return {{"XDG_CONFIG_HOME", config_.path().string()}}; }
  std::filesystem::path SettingsFile() const { return config_.path() / "Norvale" / "Ardo.reg"; }
  std::filesystem::path StatsFile() const { return state_.path() / "stats.txt"; }
  std::filesystem::path Out(const std::string& name) const { return out_.path() / name; }
  testfetch::Run Fetch(const std::vector<std::string>& args,
                       const std::optional<std::filesystem::path>& pipe = std::nullopt,
                       const testnet::Environment& extra = {}) {
    return (*fetch_)(args, pipe, extra);
  }

  testnet::TempDir config_, state_, out_;
  std::unique_ptr<testnet::Process> sim_;
  std::unique_ptr<FetchProgram> fetch_;
};

}  // namespace testfetch
