#pragma once
// tressel-fetch as a script runs it, the one way the integration tests start it: in a
// namespace of the test's (the pair's host one, or a lab's), with stdout and stderr kept
// apart (stdout is what a script reads; stderr is for people). A run's Launch says what
// else it needs: stdout through a pipe into a file (bash waits for both ends and gives the
// program's exit code, pipefail) or straight into a path (a FIFO), more environment, a
// program that runs it (setpriv, strace), a file size limit, and how long a whole run may
// take. Without a pipe the program's pid is its own (bash execs it), so a test can signal
// it.
//
// One run at a time per FetchProgram: its stderr goes to a file of the FetchProgram's,
// emptied when the next run starts. Runs side by side use a FetchProgram each.
#include <chrono>
#include <cstdint>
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

// How one run is started, besides its arguments.
struct Launch {
  // stdout through a pipe into this file.
  std::optional<std::filesystem::path> pipeInto;
  // stdout opened straight onto this path (a FIFO, say) instead of the run's own file.
  std::optional<std::filesystem::path> stdoutTo;
  // Added to (or overriding) the FetchProgram's environment.
  testnet::Environment env;
  // A program that runs tressel-fetch, with its arguments: {"/usr/bin/setpriv", ...}.
  std::vector<std::string> wrapper;
  // Writes stop past this many KiB (ulimit -f); the signal the limit raises is ignored,
  // so the write fails with EFBIG as on a full disk.
  std::optional<std::uintmax_t> fileSizeLimitKiB;
  // How long a run may take from start to end (operator()).
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

class FetchProgram {
 public:
  // `env` is given to every run (XDG_CONFIG_HOME, usually).
  FetchProgram(std::string netns, testnet::Environment env) : netns_(std::move(netns)), env_(std::move(env)) {}
  FetchProgram(const testnet::NamespacePair& pair, testnet::Environment env)
      : FetchProgram(pair.hostNamespace(), std::move(env)) {}

  // Starts a run; see Launch. Whether it started: the process's started() and error().
  std::unique_ptr<testnet::Process> Start(const std::vector<std::string>& args, const Launch& how = {}) {
    std::string script;
    if (how.fileSizeLimitKiB)
      script = "trap '' XFSZ; ulimit -f " + std::to_string(*how.fileSizeLimitKiB) + "; ";
    if (how.pipeInto) {
      script += "set -o pipefail; \"$0\" \"$@\" 2>\"$FETCH_TEST_ERR\" | cat >\"$FETCH_TEST_PIPE\"";
    } else {
      script += "exec \"$0\" \"$@\" 2>\"$FETCH_TEST_ERR\"";
      if (how.stdoutTo) script += " >\"$FETCH_TEST_OUT\"";
    }
    std::vector<std::string> argv = {"-c", script};
    argv.insert(argv.end(), how.wrapper.begin(), how.wrapper.end());
    argv.push_back(TRESSEL_FETCH_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    testnet::Environment env = env_;
    env.insert(env.end(), how.env.begin(), how.env.end());
    env.emplace_back("FETCH_TEST_ERR", ErrFile().string());
    if (how.pipeInto) env.emplace_back("FETCH_TEST_PIPE", how.pipeInto->string());
    if (how.stdoutTo) env.emplace_back("FETCH_TEST_OUT", how.stdoutTo->string());
    std::error_code ec;
    std::filesystem::remove(ErrFile(), ec);
    return std::make_unique<testnet::Process>(netns_, "/bin/bash", argv, env);
  }
  // Waits for a run to end within the limit (nothing in exitCode when it did not) and
  // collects what it wrote.
  Run Finish(testnet::Process& fetch, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Run run;
    run.exitCode = fetch.WaitForExit(limit);
    run.out = fetch.Output();
    run.err = Err();
    return run;
  }
  // A whole run: started, and finished within how.limit.
  Run operator()(const std::vector<std::string>& args, const Launch& how = {}) {
    auto fetch = Start(args, how);
    if (!fetch->started()) return Run{std::nullopt, "", fetch->error()};
    return Finish(*fetch, how.limit);
  }

  // What the run under way (or the last) has written to stderr so far.
  std::string Err() const { return testfiles::ReadFile(ErrFile()); }

 private:
  std::filesystem::path ErrFile() const { return dir_.path() / "stderr.txt"; }

  std::string netns_;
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
  testfetch::Run Fetch(const std::vector<std::string>& args, const Launch& how = {}) {
    return (*fetch_)(args, how);
  }

  testnet::TempDir config_, state_, out_;
  std::unique_ptr<testnet::Process> sim_;
  std::unique_ptr<FetchProgram> fetch_;
};

}  // namespace testfetch
