// tressel-fetch: the dialog's connection, version gate and retrieval from a command line.
//
// stdout carries only what a script reads: the saved archive's path (one line), the
// connection line of --info, the listing, one JSON object with --json, or the archive
// itself with --output -. Everything meant for people goes to stderr.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/fetch_all_run.h"
#include "cli/fetch_options.h"
#include "cli/fetch_report.h"
#include "cli/json_text.h"
#include "cli/output_target.h"
#include "cli/progress_line.h"
#include "link/connect_target.h"
#include "link/instrument_list.h"
#include "link/trace.h"
#include "platform/digest.h"
#include "platform/output_file.h"
#include "platform/random.h"
#include "platform/standard_output.h"
#include "platform/terminal.h"
#include "platform/tick.h"
#include "tool/byte_size.h"
#include "tool/cancel_token.h"
#include "tool/display_text.h"
#include "tool/instrument_session.h"
#include "tool/log_retrieval.h"
#include "tool/outcome_words.h"
#include "tool/output_name.h"
#include "tool/path_text.h"

namespace {

namespace fs = std::filesystem;

// Lock-free, so the handler may read it; set only while a retrieval runs.
std::atomic<tool::CancelToken*> g_cancel{nullptr};
volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnInterrupt(int signal) {
  // During a retrieval only the flags: it sees the cancel between polls and frames and
  // cleans up; the exit code then tells which signal it was. Before it (connecting,
  // searching, listing) there is nothing of ours to clean up, so the program ends at once,
  // with the same code a script can read.
  g_signal = signal;
  tool::CancelToken* const cancel = g_cancel.load();
  if (cancel == nullptr) std::_Exit(128 + signal);
  cancel->CancelFromSignal();
}

// The shell's convention: 128 plus the signal's number (130 for SIGINT, 143 for SIGTERM).
int SignalExitCode() { return 128 + static_cast<int>(g_signal); }

std::string LocalDateTime() {
  const std::time_t now = std::time(nullptr);
  // Called once, before any other thread of ours reads the time: std::localtime's shared
  // result is safe here, and portable.
  const std::tm* local = std::localtime(&now);
  char text[32] = "unknown-time";
  if (local != nullptr) std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", local);
  return text;
}

bool RefuseExisting(const fs::path& target, bool force) {
  std::error_code ec;
  if (force || !fs::exists(target, ec)) return false;
  std::fprintf(stderr, "tressel-fetch: %s already exists; use --force to replace it.\n",
               tool::ForDisplay(tool::PathText(target)).c_str());
  return true;
}

void PrintJson(const nlohmann::json& value) { std::printf("%s\n", cli::JsonText(value).c_str()); }

// The live line on stderr, redrawn at most ten times a second.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  void Update(const tool::RetrievalProgress& progress, std::uint32_t downloadMs) {
    if (!enabled_) return;
    const std::uint32_t now = platform::TickCount();
    if (drawn_ && platform::ElapsedMs(lastDraw_, now) < 100) return;
    lastDraw_ = now;
    const std::string text = cli::ProgressText(progress, downloadMs);
    std::fprintf(stderr, "\r%-60s", text.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
  void Finish() {
    if (drawn_) std::fprintf(stderr, "\r%-60s\r", "");
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  std::uint32_t lastDraw_ = 0;
};

// When the retrieval's phases began, from its progress reports.
class PhaseClock {
 public:
  PhaseClock() : start_(platform::TickCount()) {}
  void Seen(const tool::RetrievalProgress& progress) {
    const std::uint32_t now = platform::TickCount();
    if (progress.phase != tool::RetrievalProgress::Phase::kPreparing && !downloadStart_) downloadStart_ = now;
    if (progress.phase == tool::RetrievalProgress::Phase::kChecking && !downloadEnd_) downloadEnd_ = now;
  }
  std::uint32_t DownloadMsSoFar() const {
    return downloadStart_ ? platform::ElapsedMs(*downloadStart_, platform::TickCount()) : 0;
  }
  void End(cli::RunFacts& facts) const {
    const std::uint32_t now = platform::TickCount();
    facts.prepareMs = platform::ElapsedMs(start_, downloadStart_.value_or(now));
    facts.downloadMs = downloadStart_ ? platform::ElapsedMs(*downloadStart_, downloadEnd_.value_or(now)) : 0;
  }

 private:
  std::uint32_t start_;
  std::optional<std::uint32_t> downloadStart_, downloadEnd_;
};

// Reads a kept archive to give its digest, writing every byte to `copy` on the way when
// given (--output -). Nothing when the file cannot be read; *copyFailed says whether
// the copy failed (and why in *error).
std::optional<std::string> DigestOf(const fs::path& file, std::FILE* copy, bool* copyFailed, std::string* error) {
  std::ifstream in(platform::LongFileName(file), std::ios::binary);
  if (!in) {
    *error = "the saved archive cannot be read";
    return std::nullopt;
  }
  platform::Sha256 digest;
  std::vector<char> block(1 << 16);
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) {
      digest.Update(block.data(), static_cast<std::size_t>(got));
      if (copy != nullptr && !*copyFailed) {
        if (g_signal != 0 || std::fwrite(block.data(), 1, static_cast<std::size_t>(got), copy) !=
                                 static_cast<std::size_t>(got)) {
          *copyFailed = true;
          *error = g_signal != 0 ? "interrupted" : "stdout: the reader went away or the write failed";
          return std::nullopt;
        }
      }
    }
    if (!in) break;
  }
  if (in.bad()) {
    *error = "the saved archive cannot be read";
    return std::nullopt;
  }
  if (copy != nullptr && std::fflush(copy) != 0) {
    *copyFailed = true;
    *error = "stdout: the reader went away or the write failed";
    return std::nullopt;
  }
  const auto result = digest.Finish();
  if (!result) return std::nullopt;
  return platform::HexDigest(*result);
}

// A private folder that holds the archive for --output - while it is checked.
class SpoolFolder {
 public:
  bool Make(std::string* error) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
      *error = "no temporary folder: " + ec.message();
      return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::uint8_t random[6] = {};
      if (!platform::StrongRandomBytes(random, sizeof random)) break;
      char name[32];
      std::snprintf(name, sizeof name, "tressel-fetch-%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                    random[3], random[4], random[5]);
      const fs::path folder = base / name;
      if (fs::create_directory(folder, ec)) {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
        path_ = folder;
        return true;
      }
      if (ec && ec != std::errc::file_exists) break;
    }
    *error = "a temporary folder cannot be made in " + tool::PathText(base) + (ec ? ": " + ec.message() : "");
    return false;
  }
  ~SpoolFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

ilink::ConnectTarget TargetFor(const cli::FetchOptions& options) {
  ilink::ConnectTarget target;
  if (options.address) {
    target.kind = ilink::ConnectTarget::Kind::kAddress;
    target.address = *options.address;
    target.name = options.instrument.value_or("");
  } else if (options.instrument) {
    target.kind = ilink::ConnectTarget::Kind::kByName;
    target.name = *options.instrument;
  }
  return target;
}

int RunList(const cli::FetchOptions& options) {
  const ilink::InstrumentList list = ilink::ListInstruments();
  const cli::Verdict verdict = cli::VerdictFor(list);
  if (options.json) {
    PrintJson(cli::ListReportJson(list));
  } else {
    for (const auto& instrument : list.instruments) std::printf("%s\n", cli::ListLine(instrument).c_str());
  }
  if (verdict.exitCode != tool::kExitSaved) {
    std::fprintf(stderr, "tressel-fetch: %s\n", verdict.sentence.c_str());
  } else if (!options.quiet) {
    std::fprintf(stderr, "%s\n", verdict.sentence.c_str());
  }
  return verdict.exitCode;
}

int Run(const cli::FetchOptions& options) {
  const cli::OutputTarget output = cli::ResolveOutput(options.output);
  const bool toStdout = output.kind == cli::OutputKind::kStandardOutput;
  if (toStdout && platform::IsTerminal(platform::StandardStream::kOutput)) {
    std::fprintf(stderr,
                 "tressel-fetch: --output - writes the archive to stdout, which is a terminal here; "
                 "redirect it to a file or a pipe.\n");
    return tool::kExitUsage;
  }
  std::optional<fs::path> target;
  if (output.kind == cli::OutputKind::kFile) {
    target = tool::ArchivePathFor(output.path);
    if (RefuseExisting(*target, options.force)) return tool::kExitUsage;
  }

  const std::unique_ptr<tool::InstrumentSession> session = tool::MakeTcpSession(TargetFor(options));
  const tool::SessionStart start = session->Start();
  auto finish = [&](int code) {
    session->Close();
    return code;
  };
  for (const std::string& warning : start.warnings) {
    std::fprintf(stderr, "tressel-fetch: warning: %s\n", warning.c_str());
  }
  if (start.fatal != tool::SessionStart::kReady) {
    if (options.json) PrintJson(cli::StartReportJson(start));
    std::fprintf(stderr, "%s\n", tool::DescribeStart(start).c_str());
    if (start.fatal == tool::SessionStart::kTooOld) {
      std::fprintf(stderr, "tressel-fetch: %s\n", cli::TooOldDetail(start.software, start.console).c_str());
    } else if (!start.detail.empty()) {
      std::fprintf(stderr, "tressel-fetch: %s\n", start.detail.c_str());
    }
    return finish(tool::ExitCodeFor(start));
  }
  if (options.info) {
    if (options.json) {
      PrintJson(cli::StartReportJson(start));
    } else {
      std::printf("%s\n", start.connectionText.c_str());
    }
    return finish(tool::kExitSaved);
  }
  if (!options.quiet) std::fprintf(stderr, "%s\n", start.connectionText.c_str());

  SpoolFolder spool;
  if (!target) {
    const std::string name = cli::DefaultArchiveName(start.identity.name.value_or(""), LocalDateTime());
    if (toStdout) {
      std::string error;
      if (!spool.Make(&error) || !platform::PrepareBinaryStandardOutput()) {
        if (error.empty()) error = "stdout cannot be set up for binary output";
        std::fprintf(stderr, "tressel-fetch: %s; nothing was asked of the instrument.\n",
                     tool::ForDisplay(error).c_str());
        return finish(tool::kExitFailed);
      }
      target = spool.path() / name;
    } else {
      target = output.kind == cli::OutputKind::kFolder ? output.path / name : fs::path(name);
      if (RefuseExisting(*target, options.force)) return finish(tool::kExitUsage);
    }
  }
  // --skip-empty with --force over an existing file: the old file may only give way to an
  // archive that holds something, which is known only after the check. So the archive
  // first goes beside it, and takes its name once it proved to hold log files.
  std::error_code ec;
  const bool stageBeside = options.skipEmpty && options.force && fs::exists(*target, ec);

  tool::CancelToken cancel;
  g_cancel = &cancel;

  ProgressLine line(!options.quiet && platform::IsTerminal(platform::StandardStream::kError));
  PhaseClock phases;
  tool::RetrievalOptions retrieval;
  retrieval.includePrevious = options.includePrevious;
  retrieval.target = *target;
  retrieval.replaceAllowed = options.force && !stageBeside;
  retrieval.cancel = &cancel;
  retrieval.preparationLimit = options.timeout;
  retrieval.progress = [&](const tool::RetrievalProgress& p) {
    phases.Seen(p);
    line.Update(p, phases.DownloadMsSoFar());
  };
  tool::RetrievalOutcome outcome = session->Retrieve(retrieval);
  line.Finish();
  cli::RunFacts facts;
  phases.End(facts);

  const bool saved = outcome.result == tool::RetrievalResult::kSaved;
  if (saved && options.skipEmpty && outcome.check.intact && outcome.check.entries == 0) {
    std::string error;
    if (!platform::RemoveFile(platform::LongFileName(outcome.path), &error)) {
      std::fprintf(stderr, "tressel-fetch: warning: the empty archive %s could not be removed: %s\n",
                   tool::ForDisplay(tool::PathText(outcome.path)).c_str(), tool::ForDisplay(error).c_str());
    }
    facts.nothingNew = true;
  } else if (saved && stageBeside && outcome.keptBeside && outcome.check.intact) {
    const platform::Placement placed =
        platform::PlaceFile(platform::LongFileName(outcome.path), platform::LongFileName(outcome.target), true);
    if (placed.result == platform::PlaceResult::kPlaced) {
      outcome.path = outcome.target;
      outcome.keptBeside = false;
      outcome.warning = placed.warning;
    }
  }

  cli::Verdict verdict = cli::VerdictFor(outcome, facts.nothingNew);
  bool streamed = false;
  if (saved && !facts.nothingNew) {
    bool copyFailed = false;
    std::string error;
    facts.sha256 = DigestOf(outcome.path, toStdout ? stdout : nullptr, &copyFailed, &error);
    if (toStdout) {
      streamed = !copyFailed && facts.sha256.has_value();
      if (!streamed) {
        verdict.word = "write-failed";
        verdict.sentence = "The archive could not be written to stdout (" + tool::ForDisplay(error) +
                           "); what the reader got is incomplete.";
        verdict.exitCode = tool::kExitFailed;
      }
    }
  }
  g_cancel = nullptr;
  if (g_signal != 0 && (outcome.result == tool::RetrievalResult::kCancelled || (toStdout && !streamed))) {
    verdict.exitCode = SignalExitCode();
  }

  if (options.json) {
    PrintJson(cli::RetrievalReportJson(start, outcome, verdict, facts));
  } else if (saved && !facts.nothingNew && !toStdout) {
    std::printf("%s\n", tool::ForDisplay(tool::PathText(outcome.path)).c_str());
  }
  std::fflush(stdout);
  std::string sentence = verdict.sentence;
  if (toStdout && streamed) {
    sentence = "Wrote " + tool::HumanBytes(outcome.bytes) + " to stdout";
    if (!outcome.check.intact) sentence += ", but " + outcome.check.problem;
    sentence += ".";
  }
  if (verdict.exitCode != tool::kExitSaved) {
    std::fprintf(stderr, "tressel-fetch: %s\n", sentence.c_str());
  } else if (!options.quiet) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
  }
  return finish(verdict.exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const cli::ParseResult parsed = cli::ParseFetchOptions(arguments);
  if (!parsed.options) {
    std::fputs(parsed.text.c_str(), parsed.toStderr ? stderr : stdout);
    return parsed.exitCode;
  }
  const cli::FetchOptions& options = *parsed.options;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  std::optional<ilink::ScopedTraceSink> trace;
  if (options.verbose) {
    // Sink calls are serialized, so the lines of the link's threads never interleave.
    trace.emplace([](const std::string& line) {
      std::fprintf(stderr, "trace: %s\n", tool::ForDisplay(line).c_str());
    });
  }
  if (options.all) {
    // The run watches for the signal itself and cancels every retrieval under way: the
    // handler only records it (a token in place keeps it from ending the program at once).
    tool::CancelToken recorded;
    g_cancel = &recorded;
    const int code = cli::RunAll(options, [] { return static_cast<int>(g_signal); });
    g_cancel = nullptr;
    return code;
  }
  return options.list ? RunList(options) : Run(options);
}
