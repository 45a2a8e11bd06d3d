#include "cli/fetch_all_run.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cli/json_text.h"
#include "cli/output_target.h"
#include "link/wire/dotted_address.h"
#include "link/instrument_list.h"
#include "link/trace.h"
#include "tool/display_text.h"
#include "tool/words/outcome_words.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// One instrument's output: its JSON object is kept (the run reads it once the retrieval
// ended); of its messages only warnings and the notes of a retry pass on at once, named
// with the instrument, since the lab's own line says how the retrieval ended.
class InstrumentOutput final : public FetchOutput {
 public:
  InstrumentOutput(FetchOutput& process, std::mutex& lock, std::string who)
      : process_(process), lock_(lock), who_(std::move(who)) {}
  void Out(const std::string& text) override { out_ += text; }
  void Err(const std::string& text) override {
    pending_ += text;
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      Line(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
  }
  bool OutIsTerminal() override { return false; }
  bool ErrIsTerminal() override { return false; }  // no progress line: many run at once
  tool::ArchiveStream* ArchiveOut() override { return nullptr; }

  const std::string& out() const { return out_; }
  const std::string& lastMessage() const { return last_; }

 private:
  void Line(const std::string& line) {
    static const std::string kPrefix = "tressel-fetch: ";
    const std::string text = line.rfind(kPrefix, 0) == 0 ? line.substr(kPrefix.size()) : line;
    if (text.rfind("Trying again in ", 0) == 0) {
      // A retry: what failed (the line before) and when the next attempt comes.
      Pass(last_ + " " + text);
    } else if (text.rfind("warning: ", 0) == 0) {
      Pass(text);
    }
    last_ = text;
  }
  void Pass(const std::string& text) {
    std::lock_guard<std::mutex> lock(lock_);
    process_.Err("tressel-fetch: " + who_ + ": " + text + "\n");
  }

  FetchOutput& process_;
  std::mutex& lock_;
  std::string who_;
  std::string out_, pending_, last_;
};

// The signals as one instrument's retrieval sees them: the token it arms is one the lab's
// cancel reaches, and what came is what the process received.
class InstrumentSignals final : public FetchSignals {
 public:
  InstrumentSignals(LabRun& run, FetchSignals& process) : run_(run), process_(process) {}
  ~InstrumentSignals() override { Arm(nullptr); }
  void Arm(tool::CancelToken* cancel) override {
    if (armed_ != nullptr) run_.Untrack(armed_);
    armed_ = cancel;
    if (armed_ != nullptr) run_.Track(armed_);
  }
  int Received() override { return process_.Received(); }

 private:
  LabRun& run_;
  FetchSignals& process_;
  tool::CancelToken* armed_ = nullptr;
};

nlohmann::json IdentityOf(const LabInstrument& instrument) {
  return {{"name", instrument.name},
          {"host_name", nullptr},
          {"paired_host", nullptr},
          {"address", ilink::DottedText(instrument.address)}};
}

// The end of a retrieval that printed no object of its own (a run that ended before it had
// one: a cancel while it waited to try again, a name already taken).
LabRetrieval EndWithout(const LabInstrument& instrument, Verdict verdict) {
  LabRetrieval end;
  end.instrument = instrument;
  end.verdict = std::move(verdict);
  end.report = {{"outcome", OutcomeJson(end.verdict)}, {"instrument", IdentityOf(instrument)}};
  return end;
}

}  // namespace

int RunAll(const FetchOptions& options, const FetchServices& services) {
  FetchOutput& out = *services.output;
  FetchSignals& signals = *services.signals;
  const OutputTarget output = ResolveOutput(options.output);
  if (output.kind != OutputKind::kFolder && output.kind != OutputKind::kDefaultName) {
    out.Err(
        "tressel-fetch: --all saves one archive per instrument; --output takes a folder (an existing one, or a "
        "name ending in /), not " +
        tool::ForDisplay(options.output.value_or("")) + "\nRun with --help for more information.\n");
    return tool::kExitUsage;
  }
  const std::string folder = output.kind == OutputKind::kFolder ? output.path.string() : std::string(".");

  // From here on a signal only cancels: each retrieval cleans up after itself.
  tool::CancelToken recorded;
  signals.Arm(&recorded);
  const ilink::InstrumentList list = services.listInstruments();
  const std::vector<LabInstrument> instruments = LabInstruments(list);
  if (signals.Received() != 0) {
    signals.Arm(nullptr);
    return 128 + signals.Received();
  }
  if (list.outcome != ilink::ListOutcome::kListed || instruments.empty()) {
    signals.Arm(nullptr);
    const Verdict verdict = LabVerdict(list, {}, 0);
    if (options.json) out.Out(JsonText(LabReportJson(verdict, {})) + "\n");
    out.Err("tressel-fetch: " + verdict.sentence + "\n");
    return verdict.exitCode;
  }
  if (!options.quiet) {
    out.Err(VerdictFor(list).sentence + " Fetching from each, " + std::to_string(options.jobs) +
            " at a time.\n");
  }

  // The options of each single retrieval: the instrument by its address and name, into
  // the folder, with its JSON object kept for the lab's report.
  FetchOptions each = options;
  each.all = false;
  each.json = true;
  each.quiet = true;
  each.output = (fs::path(folder) / "").string();
  const std::string dateTime = services.localDateTime();

  std::mutex outputLock;  // one call at a time into the process's output
  LabRun run;
  LabRun::Steps steps;
  steps.retrieve = [&](const LabInstrument& instrument, tool::CancelToken&) {
    const std::string who = tool::ForDisplay(instrument.name) + " (" + ilink::DottedText(instrument.address) +
                            ")";
    // The trace lines of this thread (connection, requests, retrieval) say whose they are.
    const ilink::ScopedTraceTag tag(tool::ForDisplay(instrument.name) + " " +
                                    ilink::DottedText(instrument.address));
    InstrumentOutput instrumentOut(out, outputLock, who);
    InstrumentSignals instrumentSignals(run, signals);
    FetchServices own = services;
    own.output = &instrumentOut;
    own.signals = &instrumentSignals;
    own.localDateTime = [&dateTime] { return dateTime; };
    FetchOptions these = each;
    these.address = instrument.address;
    these.instrument = instrument.name;
    const int code = RunRetrieval(these, own);
    const nlohmann::json report = nlohmann::json::parse(instrumentOut.out(), nullptr, false);
    if (report.is_discarded() || !report.is_object() || !report.contains("outcome")) {
      const bool cancelled = signals.Received() != 0 && code == 128 + signals.Received();
      return EndWithout(instrument, {cancelled ? "cancelled" : "failed", instrumentOut.lastMessage(), code});
    }
    LabRetrieval end;
    end.instrument = instrument;
    end.report = report;
    const nlohmann::json& outcome = report["outcome"];
    end.verdict.word = outcome.value("word", "");
    end.verdict.sentence = outcome.value("sentence", "");
    end.verdict.exitCode = code;
    if (report.contains("path") && report["path"].is_string()) {
      end.savedPath = tool::ForDisplay(report["path"].get<std::string>());
    }
    return end;
  };
  steps.notStarted = [&](const LabInstrument& instrument) {
    const int code = signals.Received() != 0 ? 128 + signals.Received() : tool::kExitFailed;
    return EndWithout(instrument, {"cancelled", "Not started: the run was cancelled first.", code});
  };
  steps.ended = [&](const LabRetrieval& end) {
    std::lock_guard<std::mutex> lock(outputLock);
    if (end.savedPath && !options.json) out.Out(*end.savedPath + "\n");
    if (end.verdict.exitCode != tool::kExitSaved) {
      out.Err("tressel-fetch: " + LabLine(end) + "\n");
    } else if (!options.quiet) {
      out.Err(LabLine(end) + "\n");
    }
  };
  steps.watch = [&] {
    if (signals.Received() != 0 && !run.cancelled()) run.Cancel();
  };
  const std::vector<LabRetrieval> ends = run.Run(instruments, options.jobs, steps);
  signals.Arm(nullptr);

  const Verdict verdict = LabVerdict(list, ends, signals.Received());
  if (options.json) out.Out(JsonText(LabReportJson(verdict, ends)) + "\n");
  if (verdict.exitCode != tool::kExitSaved) {
    out.Err("tressel-fetch: " + verdict.sentence + "\n");
  } else if (!options.quiet) {
    out.Err(verdict.sentence + "\n");
  }
  return verdict.exitCode;
}

}  // namespace cli
