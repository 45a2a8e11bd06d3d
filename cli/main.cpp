// tressel-fetch: the dialog's connection, version gate and retrieval from a command line.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/fetch_options.h"
#include "cli/progress_line.h"
#include "platform/terminal.h"
#include "platform/tick.h"
#include "tool/cancel_token.h"
#include "tool/instrument_session.h"
#include "tool/log_retrieval.h"
#include "tool/outcome_words.h"
#include "tool/output_name.h"
#include "tool/path_text.h"

namespace {

namespace fs = std::filesystem;

tool::CancelToken* g_cancel = nullptr;

extern "C" void OnInterrupt(int) {
  // Only the flag: the retrieval sees it between polls and frames and cleans up.
  if (g_cancel != nullptr) g_cancel->CancelFromSignal();
}

// A name from the instrument or the settings is not trusted as a path: only letters,
// digits and a few marks stay, so it can never leave the current folder.
std::string SafeFileStem(const char* name) {
  std::string stem;
  for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p) {
    const char c = *p;
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    stem += plain ? c : '_';
  }
  if (stem.empty() || stem.front() == '.') stem.insert(stem.begin(), 'i');  // no hidden or empty names
  return stem;
}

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
               tool::PathText(target).c_str());
  return true;
}

// The live line on stderr, redrawn at most ten times a second.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  void Update(const tool::RetrievalProgress& progress) {
    if (!enabled_) return;
    const std::uint32_t now = platform::TickCount();
    if (progress.phase == tool::RetrievalProgress::Phase::kDownloading && downloadStart_ == 0) {
      downloadStart_ = now | 1u;
    }
    if (drawn_ && platform::ElapsedMs(lastDraw_, now) < 100) return;
    lastDraw_ = now;
    const std::uint32_t downloadMs = downloadStart_ != 0 ? platform::ElapsedMs(downloadStart_, now) : 0;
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
  std::uint32_t downloadStart_ = 0;
};

int Run(const cli::FetchOptions& options) {
  std::optional<fs::path> target;
  if (options.output) {
    target = tool::ArchivePathFor(*options.output);
    if (RefuseExisting(*target, options.force)) return tool::kExitUsage;
  }

  const std::unique_ptr<tool::InstrumentSession> session = tool::MakeTcpSession();
  const tool::SessionStart start = session->Start();
  auto finish = [&](int code) {
    session->Close();
    return code;
  };
  for (const std::string& warning : start.warnings) {
    std::fprintf(stderr, "tressel-fetch: warning: %s\n", warning.c_str());
  }
  if (start.fatal != tool::SessionStart::kReady) {
    std::fprintf(stderr, "%s\n", tool::DescribeStart(start).c_str());
    if (!start.detail.empty()) std::fprintf(stderr, "tressel-fetch: %s\n", start.detail.c_str());
    return finish(tool::ExitCodeFor(start));
  }
  if (options.info) {
    std::printf("%s\n", start.connectionText.c_str());
    return finish(tool::kExitSaved);
  }
  if (!options.quiet) std::fprintf(stderr, "%s\n", start.connectionText.c_str());

  if (!target) {
    const std::string name = start.identity.name.value_or("");
    target = fs::path(SafeFileStem(name.c_str()) + "-" + LocalDateTime() + ".zip");
    if (RefuseExisting(*target, options.force)) return finish(tool::kExitUsage);
  }

  tool::CancelToken cancel;
  g_cancel = &cancel;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);

  ProgressLine line(!options.quiet && platform::IsTerminal(platform::StandardStream::kError));
  tool::RetrievalOptions retrieval;
  retrieval.includePrevious = options.includePrevious;
  retrieval.target = *target;
  retrieval.replaceAllowed = options.force;
  retrieval.cancel = &cancel;
  if (options.timeoutSeconds) {
    retrieval.preparationLimit =
        std::chrono::milliseconds(static_cast<std::int64_t>(*options.timeoutSeconds * 1000.0));
  }
  retrieval.progress = [&line](const tool::RetrievalProgress& p) { line.Update(p); };
  const tool::RetrievalOutcome outcome = session->Retrieve(retrieval);
  line.Finish();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  g_cancel = nullptr;

  const int code = tool::ExitCodeFor(outcome);
  const std::string sentence = tool::DescribeOutcome(outcome);
  if (code != tool::kExitSaved) {
    std::fprintf(stderr, "tressel-fetch: %s\n", sentence.c_str());
  } else if (!options.quiet) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
  }
  return finish(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const cli::ParseResult parsed = cli::ParseFetchOptions(arguments);
  if (!parsed.options) {
    std::fputs(parsed.text.c_str(), parsed.toStderr ? stderr : stdout);
    return parsed.exitCode;
  }
  return Run(*parsed.options);
}
