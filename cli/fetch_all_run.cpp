#include "cli/fetch_all_run.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/json_text.h"
#include "cli/output_target.h"
#include "link/dotted_address.h"
#include "link/instrument_list.h"
#include "link/trace.h"
#include "platform/digest.h"
#include "platform/output_file.h"
#include "platform/tick.h"
#include "tool/display_text.h"
#include "tool/instrument_session.h"
#include "tool/log_retrieval.h"
#include "tool/outcome_words.h"
#include "tool/path_text.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

std::string LocalDateTime() {
  const std::time_t now = std::time(nullptr);
  // Called once, on the caller's thread, before any retrieval runs: localtime's shared
  // result is not reached by another thread of ours meanwhile.
  const std::tm* local = std::localtime(&now);
  char text[32] = "unknown-time";
  if (local != nullptr) std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", local);
  return text;
}

// The digest of a kept archive, as a single retrieval gives it.
std::optional<std::string> DigestOf(const fs::path& file) {
  std::ifstream in(platform::LongFileName(file), std::ios::binary);
  if (!in) return std::nullopt;
  platform::Sha256 digest;
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) digest.Update(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  const auto result = digest.Finish();
  if (!result) return std::nullopt;
  return platform::HexDigest(*result);
}

// When the retrieval's phases began, from its progress reports.
class PhaseClock {
 public:
  PhaseClock() : start_(platform::TickCount()) {}
  void Seen(const tool::RetrievalProgress& progress) {
    const std::uint32_t now = platform::TickCount();
    if (progress.phase != tool::RetrievalProgress::Phase::kPreparing && !downloadStart_) downloadStart_ = now;
    if (progress.phase == tool::RetrievalProgress::Phase::kChecking && !downloadEnd_) downloadEnd_ = now;
  }
  void End(RunFacts& facts) const {
    const std::uint32_t now = platform::TickCount();
    facts.prepareMs = platform::ElapsedMs(start_, downloadStart_.value_or(now));
    facts.downloadMs = downloadStart_ ? platform::ElapsedMs(*downloadStart_, downloadEnd_.value_or(now)) : 0;
  }

 private:
  std::uint32_t start_;
  std::optional<std::uint32_t> downloadStart_, downloadEnd_;
};

tool::SessionStart NotStartedStart(const LabInstrument& instrument) {
  tool::SessionStart start;
  start.identity.name = instrument.name;
  start.identity.address = instrument.address;
  return start;
}

void PrintLine(std::FILE* stream, const std::string& text) {
  std::fprintf(stream, "%s\n", text.c_str());
  std::fflush(stream);
}

}  // namespace

LabRetrieval RetrieveFromLabInstrument(const FetchOptions& options, const LabInstrument& instrument,
                                       const fs::path& folder, const std::string& localDateTime,
                                       tool::CancelToken& cancel, const std::function<int()>& signalSeen) {
  LabRetrieval end;
  end.instrument = instrument;
  // The trace lines of this thread (connection, requests, retrieval) say whose they are.
  const ilink::ScopedTraceTag tag(tool::ForDisplay(instrument.name) + " " + ilink::DottedText(instrument.address));
  ilink::ConnectTarget target;
  target.kind = ilink::ConnectTarget::Kind::kAddress;
  target.address = instrument.address;
  target.name = instrument.name;
  const std::unique_ptr<tool::InstrumentSession> session = tool::MakeOwnLinkTcpSession(target);
  const tool::SessionStart start = session->Start();
  if (start.fatal != tool::SessionStart::kReady || cancel.cancelled()) {
    session->Close();
    if (start.fatal == tool::SessionStart::kReady) {
      // Cancelled while it connected: nothing was asked of the instrument.
      tool::RetrievalOutcome outcome;
      outcome.result = tool::RetrievalResult::kCancelled;
      end.verdict = VerdictFor(outcome, false);
      if (signalSeen() != 0) end.verdict.exitCode = 128 + signalSeen();
      end.report = RetrievalReportJson(start, outcome, end.verdict, RunFacts{});
      return end;
    }
    end.verdict = VerdictFor(start);
    if (start.fatal == tool::SessionStart::kTooOld) {
      end.verdict.sentence += " (" + TooOldDetail(start.software, start.console) + ")";
    } else if (!start.detail.empty()) {
      end.verdict.sentence += " (" + start.detail + ")";
    }
    end.report = StartReportJson(start);
    return end;
  }

  PhaseClock phases;
  tool::RetrievalOptions retrieval;
  retrieval.includePrevious = options.includePrevious;
  retrieval.target = folder / DefaultArchiveName(start.identity.name.value_or(instrument.name), localDateTime);
  retrieval.replaceAllowed = false;
  retrieval.cancel = &cancel;
  retrieval.preparationLimit = options.timeout;
  retrieval.progress = [&](const tool::RetrievalProgress& p) { phases.Seen(p); };
  const tool::RetrievalOutcome outcome = session->Retrieve(retrieval);
  session->Close();
  RunFacts facts;
  phases.End(facts);

  const bool saved = outcome.result == tool::RetrievalResult::kSaved;
  if (saved && options.skipEmpty && outcome.check.intact && outcome.check.entries == 0) {
    std::string error;
    // The empty archive was placed under a new name of this run's own, so it is ours to
    // remove; nothing of the user's is touched.
    if (!platform::RemoveFile(platform::LongFileName(outcome.path), &error)) {
      PrintLine(stderr, "tressel-fetch: warning: the empty archive " + tool::ForDisplay(tool::PathText(outcome.path)) +
                            " could not be removed: " + tool::ForDisplay(error));
    }
    facts.nothingNew = true;
  }
  end.verdict = VerdictFor(outcome, facts.nothingNew);
  if (outcome.result == tool::RetrievalResult::kCancelled && signalSeen() != 0) {
    end.verdict.exitCode = 128 + signalSeen();
  }
  if (saved && !facts.nothingNew) {
    facts.sha256 = DigestOf(outcome.path);
    end.savedPath = tool::ForDisplay(tool::PathText(outcome.path));
  }
  end.report = RetrievalReportJson(start, outcome, end.verdict, facts);
  return end;
}

int RunAll(const FetchOptions& options, const std::function<int()>& signalSeen) {
  const OutputTarget output = ResolveOutput(options.output);
  if (output.kind != OutputKind::kFolder && output.kind != OutputKind::kDefaultName) {
    std::fprintf(stderr,
                 "tressel-fetch: --all saves one archive per instrument; --output takes a folder (an existing "
                 "one, or a name ending in /), not %s\nRun with --help for more information.\n",
                 tool::ForDisplay(options.output.value_or("")).c_str());
    return tool::kExitUsage;
  }
  const fs::path folder = output.kind == OutputKind::kFolder ? output.path : fs::path(".");

  const ilink::InstrumentList list = ilink::ListInstruments();
  const std::vector<LabInstrument> instruments = LabInstruments(list);
  if (signalSeen() != 0) return 128 + signalSeen();
  if (list.outcome != ilink::ListOutcome::kListed || instruments.empty()) {
    const Verdict verdict = LabVerdict(list, {}, 0);
    if (options.json) PrintLine(stdout, JsonText(LabReportJson(verdict, {})));
    PrintLine(stderr, "tressel-fetch: " + verdict.sentence);
    return verdict.exitCode;
  }
  if (!options.quiet) {
    PrintLine(stderr, VerdictFor(list).sentence + " Fetching from each, " + std::to_string(options.jobs) +
                          " at a time.");
  }

  const std::string dateTime = LocalDateTime();
  LabRun run;
  LabRun::Steps steps;
  steps.retrieve = [&](const LabInstrument& instrument, tool::CancelToken& cancel) {
    return RetrieveFromLabInstrument(options, instrument, folder, dateTime, cancel, signalSeen);
  };
  steps.notStarted = [&](const LabInstrument& instrument) {
    LabRetrieval end;
    end.instrument = instrument;
    tool::RetrievalOutcome outcome;
    outcome.result = tool::RetrievalResult::kCancelled;
    end.verdict = VerdictFor(outcome, false);
    end.verdict.sentence = "Not started: the run was cancelled first.";
    if (signalSeen() != 0) end.verdict.exitCode = 128 + signalSeen();
    end.report = RetrievalReportJson(NotStartedStart(instrument), outcome, end.verdict, RunFacts{});
    return end;
  };
  steps.ended = [&](const LabRetrieval& end) {
    if (end.savedPath && !options.json) PrintLine(stdout, *end.savedPath);
    const bool failed = end.verdict.exitCode != tool::kExitSaved;
    if (failed) {
      PrintLine(stderr, "tressel-fetch: " + LabLine(end));
    } else if (!options.quiet) {
      PrintLine(stderr, LabLine(end));
    }
  };
  steps.watch = [&] {
    if (signalSeen() != 0 && !run.cancelled()) run.Cancel();
  };
  const std::vector<LabRetrieval> ends = run.Run(instruments, options.jobs, steps);

  const Verdict verdict = LabVerdict(list, ends, signalSeen());
  if (options.json) PrintLine(stdout, JsonText(LabReportJson(verdict, ends)));
  if (verdict.exitCode != tool::kExitSaved) {
    PrintLine(stderr, "tressel-fetch: " + verdict.sentence);
  } else if (!options.quiet) {
    PrintLine(stderr, verdict.sentence);
  }
  return verdict.exitCode;
}

}  // namespace cli
