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

#include "tests/support/files.h"
#include "tests/support/netns.h"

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

}  // namespace testfetch
