// tressel-fetch: the dialog's connection, version gate and retrieval from a command line.
// This file is the process around the run (cli/fetch_run.h): the arguments, the signals,
// stdout and stderr, and the exit code.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli/fetch_all_run.h"
#include "cli/fetch_options.h"
#include "cli/fetch_report.h"
#include "cli/fetch_run.h"
#include "cli/json_text.h"
#include "link/trace.h"
#include "platform/interrupt.h"
#include "platform/standard_output.h"
#include "platform/terminal.h"
#include "tool/display_text.h"

namespace {

// Lock-free, so the handler may read it; set only while the run has something to clean up.
std::atomic<tool::CancelToken*> g_cancel{nullptr};
// Read by the run's threads too, so an atomic, not a volatile sig_atomic_t; lock-free, so
// the handler may write it.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int signal) {
  // While armed only the flags: the run sees the cancel between polls, frames and writes
  // and cleans up; the exit code then tells which signal it was. Otherwise (connecting,
  // searching, listing) there is nothing of ours to clean up, so the program ends at once,
  // with the same code a script can read.
  g_signal = signal;
  tool::CancelToken* const cancel = g_cancel.load();
  if (cancel == nullptr) std::_Exit(128 + signal);
  cancel->CancelFromSignal();
}

class ProcessSignals final : public cli::FetchSignals {
 public:
  void Arm(tool::CancelToken* cancel) override { g_cancel = cancel; }
  int Received() override { return g_signal.load(); }
};

// The archive's bytes on stdout (--output -), unbuffered: a stalled reader never holds a
// cancel up.
class StandardOutputStream final : public tool::ArchiveStream {
 public:
  bool Write(const std::uint8_t* data, std::size_t length, const std::atomic<bool>* cancel,
             std::string* error) override {
    std::string reason;
    if (platform::WriteStandardOutput(data, length, cancel, &reason)) return true;
    *error = reason == "interrupted" ? reason : "stdout: the reader went away or the write failed";
    return false;
  }
  bool Flush(std::string*) override { return true; }
};

class ProcessOutput final : public cli::FetchOutput {
 public:
  void Out(const std::string& text) override {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
  void Err(const std::string& text) override {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  bool OutIsTerminal() override { return platform::IsTerminal(platform::StandardStream::kOutput); }
  bool ErrIsTerminal() override { return platform::IsTerminal(platform::StandardStream::kError); }
  tool::ArchiveStream* ArchiveOut() override {
    return platform::PrepareBinaryStandardOutput() ? &stream_ : nullptr;
  }

 private:
  StandardOutputStream stream_;
};

std::string LocalDateTime() {
  const std::time_t now = std::time(nullptr);
  // Called once, before any other thread of ours reads the time: std::localtime's shared
  // result is safe here, and portable.
  const std::tm* local = std::localtime(&now);
  char text[32] = "unknown-time";
  if (local != nullptr) std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", local);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const cli::ParseResult parsed = cli::ParseFetchOptions(arguments);
  if (!parsed.options) {
    // A script that asked for JSON gets its one object on stdout, for a mistake as well.
    if (parsed.json) {
      std::printf("%s\n", cli::JsonText(cli::UsageReportJson(cli::StampNow(), parsed.message)).c_str());
    }
    std::fputs(parsed.text.c_str(), parsed.toStderr ? stderr : stdout);
    return parsed.exitCode;
  }
  const cli::FetchOptions& options = *parsed.options;
  platform::InstallInterruptHandler(OnInterrupt);
  std::optional<ilink::ScopedTraceSink> trace;
  if (options.verbose) {
    // Sink calls are serialized, so the lines of the link's threads never interleave.
    trace.emplace(
        [](const std::string& line) { std::fprintf(stderr, "trace: %s\n", tool::ForDisplay(line).c_str()); });
  }
  ProcessOutput output;
  ProcessSignals signals;
  cli::FetchServices services;
  services.output = &output;
  services.signals = &signals;
  services.makeSession = [](const ilink::ConnectTarget& target) { return tool::MakeTcpSession(target); };
  services.listInstruments = [] { return ilink::ListInstruments(); };
  services.localDateTime = LocalDateTime;
  if (options.all) {
    // Several retrievals at once: each needs a link of its own.
    services.makeSession = [](const ilink::ConnectTarget& target) {
      return tool::MakeOwnLinkTcpSession(target);
    };
    return cli::RunAll(options, services);
  }
  return cli::RunFetch(options, services);
}
