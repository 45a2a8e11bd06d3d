#include "cli/fetch_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "cli/fetch_report.h"
#include "cli/json_text.h"
#include "cli/output_target.h"
#include "cli/progress_line.h"
#include "platform/digest.h"
#include "platform/output_file.h"
#include "platform/random.h"
#include "tool/byte_size.h"
#include "tool/display_text.h"
#include "tool/outcome_words.h"
#include "tool/output_name.h"
#include "tool/path_text.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

platform::Clock& ClockOf(const FetchServices& services) {
  return services.clock != nullptr ? *services.clock : platform::SystemClock();
}

void PrintJson(FetchOutput& out, const nlohmann::json& value) { out.Out(JsonText(value) + "\n"); }

// A final name that exists without --force: refused before anything is asked, as a
// mistake in the options is (exit 2; under --json its object says "usage").
bool RefuseExisting(FetchOutput& out, const RunStamp& stamp, const fs::path& target, const FetchOptions& options) {
  std::error_code ec;
  if (options.force || !fs::exists(target, ec)) return false;
  const std::string message = tool::ForDisplay(tool::PathText(target)) + " already exists; use --force to replace it";
  if (options.json) PrintJson(out, UsageReportJson(stamp, message));
  out.Err("tressel-fetch: " + message + "\n");
  return true;
}

void PrintHints(FetchOutput& out, const std::vector<std::string>& hints) {
  for (const std::string& hint : hints) out.Err("tressel-fetch: " + hint + "\n");
}

// A failure's sentence for people. Where stderr is not a terminal (a journal, a log file)
// the line begins with the instrument's name, so that each line of a lab's journal says
// which instrument it is about.
void PrintFailure(FetchOutput& out, const tool::InstrumentIdentity& identity, const std::string& sentence) {
  out.Err((out.ErrIsTerminal() ? "" : RunName(identity) + ": ") + sentence + "\n");
}

// The folder --output - makes its private folder in, as a hint names it: the system's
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
  ProgressLine(FetchOutput& out, platform::Clock& clock, bool enabled) : out_(out), clock_(clock), enabled_(enabled) {}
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

// Reads a kept archive to give its digest, writing every byte to `copy` on the way when
// given (--output -). Nothing when the file cannot be read; *copyFailed says whether
// the copy failed (and why in *error).
std::optional<std::string> DigestOf(const fs::path& file, tool::ArchiveStream* copy, FetchSignals& signals,
                                    bool* copyFailed, std::string* error) {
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
        std::string reason;
        if (signals.Received() != 0 ||
            !copy->Write(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(got), nullptr,
                         &reason)) {
          *copyFailed = true;
          *error = signals.Received() != 0 ? "interrupted" : "stdout: the reader went away or the write failed";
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
  std::string reason;
  if (copy != nullptr && !copy->Flush(&reason)) {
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

  const std::unique_ptr<tool::InstrumentSession> session = services.makeSession(ConnectTargetFor(options));
  const tool::SessionStart start = session->Start();
  auto finish = [&](int code) {
    session->Close();
    return code;
  };
  for (const std::string& warning : start.warnings) out.Err("tressel-fetch: warning: " + GnuStyle(warning) + "\n");
  HintContext hints;
  hints.verbose = options.verbose;
  hints.timeout = options.timeout;
  hints.toStandardOutput = toStdout;
  if (start.fatal != tool::SessionStart::kReady) {
    if (options.json) PrintJson(out, StartReportJson(stamp, start));
    PrintFailure(out, start.identity, tool::DescribeStart(start));
    if (start.fatal == tool::SessionStart::kTooOld) {
      out.Err("tressel-fetch: " + TooOldDetail(start.software, start.console) + "\n");
    } else if (!start.detail.empty()) {
      out.Err("tressel-fetch: " + GnuStyle(start.detail) + "\n");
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

  SpoolFolder spool;
  tool::ArchiveStream* stream = nullptr;
  if (!target) {
    const std::string name = DefaultArchiveName(start.identity.name.value_or(""), services.localDateTime());
    if (toStdout) {
      std::string error;
      if (spool.Make(&error)) stream = out.ArchiveOut();
      if (stream == nullptr) {
        const bool spoolFailed = !error.empty();
        if (error.empty()) error = "stdout cannot be set up for binary output";
        out.Err("tressel-fetch: " + tool::ForDisplay(error) + "; nothing was asked of the instrument\n");
        if (spoolFailed) out.Err("tressel-fetch: " + SpoolHint(TemporaryFolderText()) + "\n");
        return finish(tool::kExitFailed);
      }
      target = spool.path() / name;
    } else {
      target = output.kind == OutputKind::kFolder ? output.path / name : fs::path(name);
      if (RefuseExisting(out, stamp, *target, options)) return finish(tool::kExitUsage);
    }
  }
  // --skip-empty with --force over an existing file: the old file may only give way to an
  // archive that holds something, which is known only after the check. So the archive
  // first goes beside it, and takes its name once it proved to hold log files.
  std::error_code ec;
  const bool stageBeside = options.skipEmpty && options.force && fs::exists(*target, ec);

  tool::CancelToken cancel;
  signals.Arm(&cancel);

  ProgressLine line(out, clock, !options.quiet && out.ErrIsTerminal());
  PhaseClock phases(clock);
  tool::RetrievalOptions retrieval;
  retrieval.includePrevious = options.includePrevious;
  retrieval.target = *target;
  retrieval.replaceAllowed = options.force && !stageBeside;
  retrieval.cancel = &cancel;
  retrieval.preparationLimit = options.timeout;
  retrieval.clock = services.clock;
  retrieval.progress = [&](const tool::RetrievalProgress& p) {
    phases.Seen(p);
    line.Update(p, phases.DownloadMsSoFar());
  };
  tool::RetrievalOutcome outcome = session->Retrieve(retrieval);
  line.Finish();
  RunFacts facts;
  phases.End(facts);

  const bool saved = outcome.result == tool::RetrievalResult::kSaved;
  if (saved && options.skipEmpty && outcome.check.intact && outcome.check.entries == 0) {
    std::string error;
    if (!platform::RemoveFile(platform::LongFileName(outcome.path), &error)) {
      out.Err("tressel-fetch: warning: the empty archive " + tool::ForDisplay(tool::PathText(outcome.path)) +
              " could not be removed: " + tool::ForDisplay(error) + "\n");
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

  Verdict verdict = VerdictFor(outcome, facts.nothingNew);
  bool streamed = false;
  if (saved && !facts.nothingNew) {
    bool copyFailed = false;
    std::string error;
    facts.sha256 = DigestOf(outcome.path, stream, signals, &copyFailed, &error);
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
  signals.Arm(nullptr);
  if (signals.Received() != 0 &&
      (outcome.result == tool::RetrievalResult::kCancelled || (toStdout && !streamed))) {
    verdict.exitCode = 128 + signals.Received();
  }

  if (options.json) {
    PrintJson(out, RetrievalReportJson(stamp, start, outcome, verdict, facts));
  } else if (saved && !facts.nothingNew && !toStdout) {
    out.Out(tool::ForDisplay(tool::PathText(outcome.path)) + "\n");
  }
  std::string sentence = verdict.sentence;
  if (toStdout && streamed) {
    sentence = "Wrote " + tool::HumanBytes(outcome.bytes) + " to stdout";
    if (!outcome.check.intact) sentence += ", but " + outcome.check.problem;
    sentence += ".";
  }
  if (verdict.exitCode != tool::kExitSaved) {
    PrintFailure(out, start.identity, sentence);
    if (toStdout) hints.temporaryFolder = TemporaryFolderText();
    PrintHints(out, RetrievalHints(outcome, hints));
  } else if (options.quiet) {
    // Nothing: a night with nothing new, or a saved archive whose path is on stdout.
  } else if (out.ErrIsTerminal()) {
    out.Err(sentence + "\n");
  } else {
    out.Err(JournalLine(start, outcome, facts.nothingNew, toStdout) + "\n");
  }
  return finish(verdict.exitCode);
}

}  // namespace cli
