/*
 * Turns what a run learned (a start-up, a retrieval's outcome, an instrument listing or a refused
 * command line) into a Verdict of word, sentence and exit code, into one JSON object for scripts
 * and into lines for people. Every JSON report starts from Common, which sets tool, start time and
 * outcome. RetrievalReportJson builds on StartReportJson: it replaces the start-up's outcome with
 * the retrieval's verdict and drops the start-up detail. Hints, the journal line and GNU-style
 * notes come from the same values, so nothing here talks to an instrument.
 */
#include "cli/fetch_report.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "cli/fetch_options.h"
#include "cli/json_text.h"
#include "link/wire/dotted_address.h"
#include "tool/words/byte_size.h"
#include "tool/display_text.h"
#include "tool/words/outcome_words.h"
#include "tool/path_text.h"

namespace cli {

namespace {

// An empty optional becomes JSON null rather than an empty string, so a script can tell unknown
// from empty.
nlohmann::json Optional(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json ToolJson() { return {{"name", "tressel-fetch"}, {"version", TRESSEL_VERSION}}; }

// The members every object carries, the outcome first among them.
nlohmann::json Common(const RunStamp& stamp, const Verdict& verdict) {
  return {{"tool", ToolJson()}, {"started", stamp.started}, {"outcome", OutcomeJson(verdict)}};
}

}  // namespace

// Works on a copy so the caller's outcome is untouched. The flag is ORed in, so a caller can add
// "nothing new" but never clear one the outcome already carries. All three members are derived
// from that one copy, so word, sentence and exit code always agree.
Verdict VerdictFor(const tool::RetrievalOutcome& outcome, bool nothingNew) {
  tool::RetrievalOutcome told = outcome;
  told.nothingNew = outcome.nothingNew || nothingNew;
  return {tool::OutcomeWord(told), tool::DescribeOutcome(told), tool::ExitCodeFor(told)};
}

Verdict VerdictFor(const tool::SessionStart& start) {
  // A ready start has no failure to describe, so its sentence is the connection line; every other
  // start gets DescribeStart's sentence.
  const std::string sentence = start.fatal == tool::SessionStart::kReady ? start.connectionText
                                                                         : tool::DescribeStart(start);
  return {tool::StartWord(start), sentence, tool::ExitCodeFor(start)};
}

nlohmann::json OutcomeJson(const Verdict& verdict) {
  return {{"word", verdict.word}, {"sentence", verdict.sentence}, {"exit_code", verdict.exitCode}};
}

nlohmann::json IdentityJson(const tool::InstrumentIdentity& identity) {
  return {{"name", Optional(identity.name)},
          {"host_name", HostNameJson(identity.hostName)},
          {"paired_host", HostNameJson(identity.pairedHostName)},
          {"address", AddressJson(identity.address)}};
}

nlohmann::json VersionsJson(const tool::SoftwareVersion& software, const tool::ConsoleVersion& console) {
  // A version the instrument never told is null, not an empty or zero version text.
  const nlohmann::json none(nullptr);
  return {{"software",
           tool::VersionTold(software) ? nlohmann::json(tool::SoftwareVersionText(software)) : none},
          {"console", tool::VersionTold(console) ? nlohmann::json(tool::ConsoleVersionText(console)) : none}};
}

nlohmann::json StartReportJson(const RunStamp& stamp, const tool::SessionStart& start) {
  nlohmann::json report = Common(stamp, VerdictFor(start));
  report["instrument"] = IdentityJson(start.identity);
  report["versions"] = VersionsJson(start.software, start.console);
  // The order matters: a too-old start overwrites any detail set just above with the version
  // detail, so that case always reports TooOldDetail.
  if (!start.detail.empty()) report["detail"] = start.detail;
  if (start.fatal == tool::SessionStart::kTooOld)
    report["detail"] = tool::TooOldDetail(start.software, start.console);
  report["warnings"] = start.warnings;
  return report;
}

nlohmann::json RetrievalReportJson(const RunStamp& stamp, const tool::SessionStart& start,
                                   const tool::RetrievalOutcome& outcome, const Verdict& verdict,
                                   const RunFacts& facts) {
  // Common set the outcome from the start-up's verdict ("ready"), so it is replaced with the
  // retrieval's verdict next.
  nlohmann::json report = StartReportJson(stamp, start);
  report["outcome"] = OutcomeJson(verdict);
  // A start-up detail belongs only to a failed start-up, and a retrieval follows a ready one.
  // Erasing a key that is absent changes nothing.
  report.erase("detail");
  // An archive counts as kept only when it was saved and was not dropped as nothing new. Path and
  // sha256 follow this one flag, so both are null together.
  const bool kept = outcome.result == tool::RetrievalResult::kSaved && !facts.nothingNew;
  report["path"] = kept ? nlohmann::json(AbsolutePathText(outcome.path)) : nlohmann::json(nullptr);
  report["bytes"] = outcome.bytes;
  // The count of log files is given only when the archive was saved and its check found it intact;
  // otherwise the count would not be reliable.
  report["log_files"] = outcome.result == tool::RetrievalResult::kSaved && outcome.check.intact
                            ? nlohmann::json(outcome.check.entries)
                            : nlohmann::json(nullptr);
  report["prepare_ms"] = facts.prepareMs;
  report["download_ms"] = facts.downloadMs;
  report["sha256"] = kept ? Optional(facts.sha256) : nlohmann::json(nullptr);
  report["nothing_new"] = facts.nothingNew;
  report["may_count_as_uploaded"] = outcome.mayCountAsUploaded;
  return report;
}

Verdict VerdictFor(const ilink::InstrumentList& list) {
  switch (list.outcome) {
    case ilink::ListOutcome::kListed: {
      // For example, 3 instruments on 1 adapter read "3 instruments answered on 1 wired adapter.";
      // 0 on 2 read "No instrument answered on 2 wired adapters.".
      const std::size_t n = list.instruments.size();
      std::string sentence = n == 0 ? std::string("No instrument answered")
                                    : std::to_string(n) +
                                          (n == 1 ? " instrument answered" : " instruments answered");
      sentence += " on " + std::to_string(list.adapters.size()) + " wired adapter" +
                  (list.adapters.size() == 1 ? "" : "s") + ".";
      // An incomplete list keeps the word "listed" but takes its own exit code, so scripts can
      // tell a truncated list from a full one.
      if (!list.complete) {
        sentence += " The list is not complete: it keeps " + std::to_string(ilink::kMaxListedInstruments) +
                    " instruments, and " + std::to_string(list.sendersNotKept) +
                    (list.sendersNotKept == 1 ? " further sender was" : " further senders were") +
                    " not listed.";
        return {"listed", sentence, tool::kExitListIncomplete};
      }
      return {"listed", sentence, tool::kExitSaved};
    }
    case ilink::ListOutcome::kNoWiredAdapter:
      return {"no-wired-adapter", "No wired network adapter with an address: nothing was asked.",
              tool::kExitCannotConnect};
    case ilink::ListOutcome::kNoAdapterList:
      return {"no-adapter-list",
              tool::ForDisplay("The network adapters could not be listed (" + list.error + ")."),
              tool::kExitCannotConnect};
    case ilink::ListOutcome::kPortUnavailable:
      return {"port-unavailable",
              tool::ForDisplay("UDP port 23125 stays taken by another program (" + list.error + ")."),
              tool::kExitCannotConnect};
    case ilink::ListOutcome::kSocketFailed:
      return {"socket-failed", tool::ForDisplay("The discovery could not be sent (" + list.error + ")."),
              tool::kExitCannotConnect};
  }
  // Reached only when list.outcome holds a value outside the cases above; it gives the socket
  // failure's word without an error text.
  return {"socket-failed", "The discovery could not be sent.", tool::kExitCannotConnect};
}

nlohmann::json ListReportJson(const RunStamp& stamp, const ilink::InstrumentList& list) {
  nlohmann::json adapters = nlohmann::json::array();
  for (const auto& adapter : list.adapters) {
    adapters.push_back({{"description", adapter.description}, {"address", AddressJson(adapter.address)}});
  }
  nlohmann::json instruments = nlohmann::json::array();
  for (const auto& instrument : list.instruments) instruments.push_back(ListedInstrumentJson(instrument));
  nlohmann::json report = Common(stamp, VerdictFor(list));
  report["adapters"] = adapters;
  report["instruments"] = instruments;
  report["senders_not_kept"] = list.sendersNotKept;
  report["complete"] = list.complete;
  return report;
}

std::string ListLine(const ilink::ListedInstrument& instrument) {
  // "-" stands in for an empty paired host, so that column is never empty and the tab-separated
  // fields keep their positions.
  const std::string paired = instrument.pairedHostName.empty() ? "-" : instrument.pairedHostName;
  return tool::ForDisplay(instrument.name) + "\t" + tool::ForDisplay(instrument.hostName) + "\t" +
         ilink::DottedText(instrument.address) + "\t" + tool::ForDisplay(paired) + "\t" +
         tool::ForDisplay(instrument.adapter.description) + " (" +
         ilink::DottedText(instrument.adapter.address) + ")";
}

RunStamp StampNow() { return RunStamp{UtcIsoTime(std::chrono::system_clock::now())}; }

std::string UtcIsoTime(std::chrono::system_clock::time_point when) {
  // Calendar arithmetic rather than gmtime: no shared buffer, and the same on every
  // platform.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  // Flooring to whole days and then taking the remainder splits the instant into date and time of
  // day. For example, 90061.5 s after the epoch floors to 90061 s; that is day 1 (1970-01-02) plus
  // 3661 s, giving "1970-01-02T01:01:01Z".
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{seconds - days};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

Verdict UsageVerdict(const std::string& message) { return {kUsageWord, message, tool::kExitUsage}; }

nlohmann::json UsageReportJson(const RunStamp& stamp, const std::string& message) {
  return Common(stamp, UsageVerdict(message));
}

std::string GnuStyle(std::string message) {
  // Only ASCII letters are tested, so a message that starts with any other character keeps its
  // first character.
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // The first letter is lowered only when the second is lower case or a space, or there is none:
  // "Cannot open" becomes "cannot open", "A cable" becomes "a cable", and "QX1 is busy" stays as
  // it is.
  if (!message.empty() && upper(message[0]) &&
      (message.size() == 1 || lower(message[1]) || message[1] == ' ')) {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  // One period goes; an ellipsis stays what it is.
  const bool ellipsis = message.size() >= 3 && message.compare(message.size() - 3, 3, "...") == 0;
  // Only one trailing period goes: "Done.." becomes "Done.", while "Waiting..." keeps all three
  // dots.
  if (!message.empty() && message.back() == '.' && !ellipsis) message.pop_back();
  return message;
}

namespace {

// Seconds as --timeout takes them: "600", "1.5", "0.001".
std::string SecondsText(std::chrono::milliseconds limit) {
  // Whole seconds first, then the millisecond remainder with its trailing zeros stripped. For
  // example, 1500 ms gives "1" and ".500", which is trimmed to "1.5"; 1 ms gives "0.001"; 600000
  // ms gives "600".
  const long long ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    std::string part = fraction;
    while (part.back() == '0') part.pop_back();
    text += part;
  }
  return text;
}

// "45 s", "10 min", "1 min 30 s", "2 h", "1 h 15 min", for a reader who typed seconds.
std::string DurationText(std::chrono::milliseconds limit) {
  // Below one minute the fraction stays ("1.5 s"); from one minute on, whole seconds only, so 90.5
  // s reads "1 min 30 s".
  const long long total = limit.count() / 1000;
  if (total < 60) return SecondsText(limit) + " s";
  const long long hours = total / 3600;
  const long long minutes = total % 3600 / 60;
  const long long seconds = total % 60;
  std::string text;
  if (hours > 0) text = std::to_string(hours) + " h";
  if (minutes > 0) text += (text.empty() ? "" : " ") + std::to_string(minutes) + " min";
  // Seconds are shown only without hours: 3661 s reads "1 h 1 min". When hours is zero and total
  // is at least 60, minutes is at least 1, so the text is never empty before the leading space.
  if (seconds > 0 && hours == 0) text += " " + std::to_string(seconds) + " s";
  return text;
}

constexpr const char* kCableHint =
    "hint: check the cable, and that this computer's wired adapter has an address (169.254.x.x on a "
    "direct cable)";
constexpr const char* kListHint = "hint: tressel-fetch --list shows which instruments answer";
constexpr const char* kVerboseHint = "hint: tressel-fetch --verbose shows each step of the connection";

}  // namespace

std::vector<std::string> StartHints(const tool::SessionStart& start, const HintContext& context) {
  // Only a start-up that could not connect gets hints; too-old and other failures get none.
  if (start.fatal != tool::SessionStart::kCannotConnect) return {};
  std::vector<std::string> hints = {kCableHint, kListHint};
  // The --verbose hint is left out when the run already traces each step.
  if (!context.verbose) hints.emplace_back(kVerboseHint);
  return hints;
}

std::vector<std::string> RetrievalHints(const tool::RetrievalOutcome& outcome, const HintContext& context) {
  std::vector<std::string> hints;
  // A timeout is hinted at only when --timeout was given, because the hint names the limit the run
  // used.
  if (outcome.result == tool::RetrievalResult::kPreparationTimedOut && context.timeout) {
    const std::chrono::milliseconds limit = *context.timeout;
    const std::chrono::milliseconds largest(kMaxTimeoutSeconds * 1000);
    std::string hint = "hint: the limit was --timeout " + SecondsText(limit) + " (" + DurationText(limit) + ")";
    if (limit < largest) {
      // Twice the limit, in whole seconds, within what --timeout takes.
      const std::chrono::milliseconds larger = std::min(largest, std::chrono::milliseconds(
                                                                     (limit.count() * 2 + 999) / 1000 * 1000));
      hint += "; give the instrument longer with a larger one, such as --timeout " + SecondsText(larger);
    } else {
      hint += ", the largest it takes; the instrument may not finish at all";
    }
    hints.push_back(hint);
  }
  // temporaryFolder is filled in by the caller only for runs that write to stdout, and this is the
  // only hint that uses it.
  if (outcome.result == tool::RetrievalResult::kWriteFailed && context.toStandardOutput) {
    hints.push_back("hint: --output - checks the archive in a private folder in TMPDIR (here " +
                    tool::ForDisplay(context.temporaryFolder) +
                    ") before it writes it to stdout; when that folder lacks room or may not be written, set "
                    "TMPDIR to another");
  }
  return hints;
}

std::string RunName(const tool::InstrumentIdentity& identity) {
  // A name that is present but empty falls through to the address; an address of 0 is treated as
  // unknown, which leaves an empty result.
  if (identity.name && !identity.name->empty()) return tool::ForDisplay(*identity.name);
  if (identity.address != 0) return ilink::DottedText(identity.address);
  return "";
}

std::string JournalLine(const tool::SessionStart& start, const tool::RetrievalOutcome& outcome, bool nothingNew,
                        bool toStandardOutput) {
  // A run that succeeded was connected, so the address at least is known.
  const std::string name = RunName(start.identity);
  // "Nothing new" is reported before the exit-code test, so it gets a line even when the verdict
  // is not the saved exit code.
  if (nothingNew) return name + ": nothing new";
  // An empty line means the outcome was no success; its sentence is printed elsewhere.
  if (tool::ExitCodeFor(outcome) != tool::kExitSaved) return "";
  const std::uint64_t n = outcome.check.entries;
  std::string line = name + ": " + (toStandardOutput ? "wrote " : "saved ") + std::to_string(n) + " log file" +
                     (n == 1 ? "" : "s") + " (" + tool::HumanBytes(outcome.bytes) + ") to " +
                     (toStandardOutput ? std::string("stdout")
                                       : tool::ForDisplay(AbsolutePathText(outcome.path)));
  // A non-empty warning from the save is added to the same line, so the journal keeps one line for
  // each run.
  if (!outcome.warning.empty()) {
    line += "; the name may not survive a power cut (" + tool::ForDisplay(outcome.warning) + ")";
  }
  return line;
}

std::string AbsolutePathText(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports failure without throwing; on failure the path is shown as
  // given, possibly relative.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return tool::PathText(ec ? path : absolute);
}

}  // namespace cli
