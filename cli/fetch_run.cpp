#include "cli/fetch_run.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <iterator>
#include <filesystem>
#include <optional>

#include "cli/fetch_report.h"
#include "cli/json_text.h"
#include "cli/output_target.h"
#include "cli/progress_line.h"
#include "tool/words/byte_size.h"
#include "tool/display_text.h"
#include "tool/words/outcome_words.h"
#include "tool/words/output_name.h"
#include "tool/path_text.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// The waits before the second, third, fourth and every later attempt.
constexpr std::uint32_t kRetryWaitsMs[] = {5'000, 30'000, 120'000, 300'000};

platform::Clock& ClockOf(const FetchServices& services) {
  return services.clock != nullptr ? *services.clock : platform::SystemClock();
}

void PrintJson(FetchOutput& out, const nlohmann::json& value) { out.Out(JsonText(value) + "\n"); }

// A final name that exists without --force: refused before anything is asked, as a
// mistake in the options is (exit 2; under --json its object says "usage").
bool RefuseExisting(FetchOutput& out, const RunStamp& stamp, const fs::path& target,
                    const FetchOptions& options) {
  std::error_code ec;
  if (options.force || !fs::exists(target, ec)) return false;
  const std::string message = tool::ForDisplay(tool::PathText(target)) +
                              " already exists; use --force to replace it";
  if (options.json) PrintJson(out, UsageReportJson(stamp, message));
  out.Err("tressel-fetch: " + message + "\n");
  return true;
}

// A line after the program's name, in its one style (lower case, no final period).
void PrintNote(FetchOutput& out, const std::string& text) {
  out.Err("tressel-fetch: " + GnuStyle(text) + "\n");
}

void PrintHints(FetchOutput& out, const std::vector<std::string>& hints) {
  for (const std::string& hint : hints) PrintNote(out, hint);
}

// An outcome's sentence (or another of tool/words/outcome_words' sentences), on a line of its
// own. Where stderr is not a terminal (a journal, a log file) the line begins with the
// instrument's name when one is known, so that each line of a lab's journal says which
// instrument it is about.
void PrintSentence(FetchOutput& out, const tool::InstrumentIdentity& identity, const std::string& sentence) {
  const std::string name = out.ErrIsTerminal() ? std::string() : RunName(identity);
  out.Err((name.empty() ? "" : name + ": ") + sentence + "\n");
}

// The folder --output - keeps its private folder in, as a hint names it: the system's
// choice, or what TMPDIR says when that is no folder.
std::string TemporaryFolderText() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (!ec) return tool::PathText(base);
  const char* asked = std::getenv("TMPDIR");
  return asked != nullptr ? std::string(asked) + ", which is no usable folder" : "none is usable";
}

// At least 60 characters, so that a shorter line covers a longer one drawn before it.
std::string Padded(std::string text) {
  if (text.size() < 60) text.append(60 - text.size(), ' ');
  return text;
}

// The live line on stderr, redrawn at most ten times a second.
class ProgressLine {
 public:
  ProgressLine(FetchOutput& out, platform::Clock& clock, bool enabled)
      : out_(out), clock_(clock), enabled_(enabled) {}
  void Update(const tool::RetrievalProgress& progress, std::uint32_t downloadMs) {
    if (!enabled_) return;
    const std::uint32_t now = clock_.Now();
    if (drawn_ && platform::ElapsedMs(lastDraw_, now) < 100) return;
    lastDraw_ = now;
    out_.Err("\r" + Padded(ProgressText(progress, downloadMs)));
    drawn_ = true;
  }
  void Finish() {
    if (drawn_) out_.Err("\r" + Padded("") + "\r");
    drawn_ = false;
  }

 private:
  FetchOutput& out_;
  platform::Clock& clock_;
  bool enabled_;
  bool drawn_ = false;
  std::uint32_t lastDraw_ = 0;
};

// When the retrieval's phases began, from its progress reports.
class PhaseClock {
 public:
  explicit PhaseClock(platform::Clock& clock) : clock_(clock), start_(clock.Now()) {}
  void Seen(const tool::RetrievalProgress& progress) {
    const std::uint32_t now = clock_.Now();
    if (progress.phase != tool::RetrievalProgress::Phase::kPreparing && !downloadStart_) downloadStart_ = now;
    if (progress.phase == tool::RetrievalProgress::Phase::kChecking && !downloadEnd_) downloadEnd_ = now;
  }
  std::uint32_t DownloadMsSoFar() const {
    return downloadStart_ ? platform::ElapsedMs(*downloadStart_, clock_.Now()) : 0;
  }
  void End(RunFacts& facts) const {
    const std::uint32_t now = clock_.Now();
    facts.prepareMs = platform::ElapsedMs(start_, downloadStart_.value_or(now));
    facts.downloadMs = downloadStart_ ? platform::ElapsedMs(*downloadStart_, downloadEnd_.value_or(now)) : 0;
  }

 private:
  platform::Clock& clock_;
  std::uint32_t start_;
  std::optional<std::uint32_t> downloadStart_, downloadEnd_;
};

// Waits `ms` on the clock before another attempt; false when a signal ended the wait. A
// signal sets only the flag, so the wait looks at it every 100 ms.
bool PauseBeforeAttempt(tool::CancelToken& cancel, std::uint32_t ms, platform::Clock& clock) {
  const std::uint32_t start = clock.Now();
  for (;;) {
    const std::uint32_t waited = platform::ElapsedMs(start, clock.Now());
    if (waited >= ms) return !cancel.cancelled();
    if (!cancel.Pause(std::min<std::uint32_t>(ms - waited, 100), clock)) return false;
  }
}

}  // namespace

ilink::ConnectTarget ConnectTargetFor(const FetchOptions& options) {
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

int RunFetch(const FetchOptions& options, const FetchServices& services) {
  return options.list ? RunListing(options, services) : RunRetrieval(options, services);
}

int RunListing(const FetchOptions& options, const FetchServices& services) {
  FetchOutput& out = *services.output;
  const RunStamp stamp = StampNow();
  const ilink::InstrumentList list = services.listInstruments();
  const Verdict verdict = VerdictFor(list);
  if (options.json) {
    PrintJson(out, ListReportJson(stamp, list));
  } else {
    for (const auto& instrument : list.instruments) out.Out(ListLine(instrument) + "\n");
  }
  // The listing's sentences are outcome sentences: they stand on their own line.
  if (verdict.exitCode != tool::kExitSaved || !options.quiet) out.Err(verdict.sentence + "\n");
  return verdict.exitCode;
}

namespace {

std::uint32_t RetryWaitMs(int failedAttempt) {
  const int index = std::min<int>(failedAttempt, static_cast<int>(std::size(kRetryWaitsMs))) - 1;
  return kRetryWaitsMs[std::max(index, 0)];
}

}  // namespace

int RunRetrieval(const FetchOptions& options, const FetchServices& services) {
  FetchOutput& out = *services.output;
  FetchSignals& signals = *services.signals;
  platform::Clock& clock = ClockOf(services);
  const RunStamp stamp = StampNow();
  const OutputTarget output = ResolveOutput(options.output);
  const bool toStdout = output.kind == OutputKind::kStandardOutput;
  if (toStdout && out.OutIsTerminal()) {
    out.Err(
        "tressel-fetch: --output - writes the archive to stdout, which is a terminal here; "
        "redirect it to a file or a pipe\n");
    return tool::kExitUsage;
  }
  std::optional<fs::path> target;
  if (output.kind == OutputKind::kFile) {
    target = tool::ArchivePathFor(output.path);
    if (RefuseExisting(out, stamp, *target, options)) return tool::kExitUsage;
  }

  HintContext hints;
  hints.verbose = options.verbose;
  hints.timeout = options.timeout;
  hints.toStandardOutput = toStdout;
  const int attempts = 1 + options.retry;
  int attempt = 1;
  // Set by a signal during a wait between attempts or during a retrieval.
  tool::CancelToken cancel;
  auto retryNote = [&](const nlohmann::json& report, bool withPrevious) {
    nlohmann::json noted = report;
    noted["attempts"] = attempt;
    noted["retried_with_previous"] = withPrevious;
    return noted;
  };

  std::unique_ptr<tool::InstrumentSession> session;
  tool::SessionStart start;
  for (;;) {
    session = services.makeSession(ConnectTargetFor(options));
    start = session->Start();
    for (const std::string& warning : start.warnings) PrintNote(out, "warning: " + GnuStyle(warning));
    if (start.fatal != tool::SessionStart::kCannotConnect || attempt >= attempts) break;
    session->Close();
    signals.Arm(&cancel);  // from here a signal ends the wait below rather than the process
    PrintSentence(out, start.identity, tool::DescribeStart(start));
    if (!start.detail.empty()) PrintNote(out, start.detail);
    const std::uint32_t wait = RetryWaitMs(attempt);
    PrintSentence(out, start.identity, tool::RetrySentence(wait, attempt + 1, attempts, false));
    const bool waited = PauseBeforeAttempt(cancel, wait, clock);
    signals.Arm(nullptr);
    if (!waited) {
      PrintSentence(out, start.identity, tool::kRetryCancelledSentence);
      return 128 + signals.Received();
    }
    ++attempt;
  }
  auto finish = [&](int code) {
    session->Close();
    return code;
  };
  if (start.fatal != tool::SessionStart::kReady) {
    const nlohmann::json report = StartReportJson(stamp, start);
    if (options.json) PrintJson(out, options.retry > 0 ? retryNote(report, false) : report);
    PrintSentence(out, start.identity, tool::DescribeStart(start));
    if (start.fatal == tool::SessionStart::kTooOld) {
      PrintNote(out, tool::TooOldDetail(start.software, start.console));
    } else if (!start.detail.empty()) {
      PrintNote(out, start.detail);
    }
    PrintHints(out, StartHints(start, hints));
    return finish(tool::ExitCodeFor(start));
  }
  if (options.info) {
    if (options.json) {
      PrintJson(out, StartReportJson(stamp, start));
    } else {
      out.Out(start.connectionText + "\n");
    }
    return finish(tool::kExitSaved);
  }
  // Where stderr is not a terminal (the nightly unit's journal) a run leaves one line,
  // at its end, which names the instrument; the connection line would be a second.
  if (!options.quiet && out.ErrIsTerminal()) out.Err(start.connectionText + "\n");

  tool::ArchiveStream* stream = nullptr;
  if (toStdout) {
    stream = out.ArchiveOut();
    if (stream == nullptr) {
      out.Err(
          "tressel-fetch: stdout cannot be set up for binary output; nothing was asked of the instrument\n");
      return finish(tool::kExitFailed);
    }
  } else if (!target) {
    const std::string name = tool::DefaultArchiveName(start.identity.name.value_or(""),
                                                      services.localDateTime());
    target = output.kind == OutputKind::kFolder ? output.path / name : fs::path(name);
    if (RefuseExisting(out, stamp, *target, options)) return finish(tool::kExitUsage);
  }

  signals.Arm(&cancel);
  tool::RetrievalOptions retrieval;
  retrieval.includePrevious = options.includePrevious;
  retrieval.target = target.value_or(fs::path());
  retrieval.replaceAllowed = options.force;
  retrieval.skipEmpty = options.skipEmpty;
  retrieval.stream = stream;
  retrieval.cancel = &cancel;
  retrieval.preparationLimit = options.timeout;
  retrieval.clock = services.clock;
  bool retriedWithPrevious = false;
  bool waitCancelled = false;
  tool::RetrievalOutcome outcome;
  RunFacts facts;
  for (;;) {
    ProgressLine line(out, clock, !options.quiet && out.ErrIsTerminal());
    PhaseClock phases(clock);
    retrieval.progress = [&](const tool::RetrievalProgress& p) {
      phases.Seen(p);
      line.Update(p, phases.DownloadMsSoFar());
    };
    outcome = session->Retrieve(retrieval);
    line.Finish();
    facts = RunFacts();
    phases.End(facts);
    if (attempt >= attempts || signals.Received() != 0 || !tool::MayPassOnRetry(outcome)) break;
    // Logs the instrument may already count as uploaded are asked for again.
    const bool withPrevious = !retrieval.includePrevious && outcome.mayCountAsUploaded;
    if (withPrevious) {
      retrieval.includePrevious = true;
      retriedWithPrevious = true;
    }
    PrintSentence(out, start.identity, tool::DescribeOutcome(outcome));
    const std::uint32_t wait = RetryWaitMs(attempt);
    PrintSentence(out, start.identity, tool::RetrySentence(wait, attempt + 1, attempts, withPrevious));
    if (!PauseBeforeAttempt(cancel, wait, clock)) {
      PrintSentence(out, start.identity, tool::kRetryCancelledSentence);
      waitCancelled = true;
      break;
    }
    ++attempt;
  }
  signals.Arm(nullptr);

  facts.nothingNew = outcome.nothingNew;
  facts.sha256 = outcome.sha256;
  Verdict verdict = VerdictFor(outcome, outcome.nothingNew);
  verdict.exitCode = tool::ExitCodeFor(outcome, signals.Received());
  if (waitCancelled) verdict.exitCode = 128 + signals.Received();

  const bool kept = outcome.result == tool::RetrievalResult::kSaved && !outcome.nothingNew && !outcome.toStream;
  if (options.json) {
    const nlohmann::json report = RetrievalReportJson(stamp, start, outcome, verdict, facts);
    PrintJson(out, options.retry > 0 ? retryNote(report, retriedWithPrevious) : report);
  } else if (kept) {
    out.Out(tool::ForDisplay(tool::PathText(outcome.path)) + "\n");
  }
  if (verdict.exitCode != tool::kExitSaved) {
    PrintSentence(out, start.identity, verdict.sentence);
    if (toStdout) hints.temporaryFolder = TemporaryFolderText();
    PrintHints(out, RetrievalHints(outcome, hints));
  } else if (options.quiet) {
    // Nothing: a night with nothing new, or a saved archive whose path is on stdout.
  } else if (out.ErrIsTerminal()) {
    out.Err(verdict.sentence + "\n");
  } else {
    out.Err(JournalLine(start, outcome, facts.nothingNew, toStdout) + "\n");
  }
  return finish(verdict.exitCode);
}

}  // namespace cli
