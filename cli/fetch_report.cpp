#include "cli/fetch_report.h"

#include <cstdio>

#include "cli/json_text.h"
#include "link/dotted_address.h"
#include "tool/display_text.h"
#include "tool/outcome_words.h"
#include "tool/path_text.h"

namespace cli {

namespace {

nlohmann::json Optional(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string SoftwareText(const tool::SoftwareVersion& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%03d.%d", v.major, v.minor, v.patch);
  return text;
}

std::string ConsoleText(const tool::ConsoleVersion& v) {
  char text[48];
  std::snprintf(text, sizeof text, "%d.%02d", v.major, v.minor);
  return text;
}

}  // namespace

Verdict VerdictFor(const tool::RetrievalOutcome& outcome, bool nothingNew) {
  tool::RetrievalOutcome told = outcome;
  told.nothingNew = outcome.nothingNew || nothingNew;
  return {tool::OutcomeWord(told), tool::DescribeOutcome(told), tool::ExitCodeFor(told)};
}

Verdict VerdictFor(const tool::SessionStart& start) {
  const std::string sentence = start.fatal == tool::SessionStart::kReady ? start.connectionText
                                                                          : tool::DescribeStart(start);
  return {tool::StartWord(start), sentence, tool::ExitCodeFor(start)};
}

std::string TooOldDetail(const tool::SoftwareVersion& software, const tool::ConsoleVersion& console) {
  const bool told = software.major != 0 || software.minor != 0 || software.patch != 0;
  const std::string has = told ? "the instrument runs software v" + SoftwareText(software)
                               : "the instrument did not tell its software version";
  return has + " (console v" + ConsoleText(console) +
         "); log file upload needs v4.107.8 or a later 4.107, v4.109.3 or a later 4.109, or v4.110.0 and later";
}

nlohmann::json OutcomeJson(const Verdict& verdict) {
  return {{"word", verdict.word}, {"sentence", verdict.sentence}, {"exit_code", verdict.exitCode}};
}

nlohmann::json IdentityJson(const tool::InstrumentIdentity& identity) {
  return {{"name", Optional(identity.name)},
          {"host_name", Optional(identity.hostName)},
          {"paired_host", Optional(identity.pairedHostName)},
          {"address", ilink::DottedText(identity.address)}};
}

nlohmann::json VersionsJson(const tool::SoftwareVersion& software, const tool::ConsoleVersion& console) {
  return {{"software", SoftwareText(software)}, {"console", ConsoleText(console)}};
}

nlohmann::json StartReportJson(const tool::SessionStart& start) {
  nlohmann::json report = {{"outcome", OutcomeJson(VerdictFor(start))},
                           {"instrument", IdentityJson(start.identity)},
                           {"versions", VersionsJson(start.software, start.console)}};
  if (!start.detail.empty()) report["detail"] = start.detail;
  if (start.fatal == tool::SessionStart::kTooOld) report["detail"] = TooOldDetail(start.software, start.console);
  report["warnings"] = start.warnings;
  return report;
}

nlohmann::json RetrievalReportJson(const tool::SessionStart& start, const tool::RetrievalOutcome& outcome,
                                   const Verdict& verdict, const RunFacts& facts) {
  nlohmann::json report = StartReportJson(start);
  report["outcome"] = OutcomeJson(verdict);
  report.erase("detail");
  const bool kept = outcome.result == tool::RetrievalResult::kSaved && !facts.nothingNew;
  report["path"] = kept ? nlohmann::json(tool::PathText(outcome.path)) : nlohmann::json(nullptr);
  report["bytes"] = outcome.bytes;
  report["log_files"] = outcome.result == tool::RetrievalResult::kSaved && outcome.check.intact
                            ? nlohmann::json(outcome.check.entries)
                            : nlohmann::json(nullptr);
  report["prepare_ms"] = facts.prepareMs;
  report["download_ms"] = facts.downloadMs;
  report["sha256"] = kept ? Optional(facts.sha256) : nlohmann::json(nullptr);
  report["nothing_new"] = facts.nothingNew;
  return report;
}

Verdict VerdictFor(const ilink::InstrumentList& list) {
  switch (list.outcome) {
    case ilink::ListOutcome::kListed: {
      const std::size_t n = list.instruments.size();
      std::string sentence = n == 0 ? std::string("No instrument answered")
                                    : std::to_string(n) + (n == 1 ? " instrument answered" : " instruments answered");
      sentence += " on " + std::to_string(list.adapters.size()) + " wired adapter" +
                  (list.adapters.size() == 1 ? "" : "s") + ".";
      if (!list.complete) {
        sentence += " The list is not complete: it keeps " + std::to_string(ilink::kMaxListedInstruments) +
                    " instruments, and " + std::to_string(list.sendersNotKept) +
                    (list.sendersNotKept == 1 ? " further sender was" : " further senders were") + " not listed.";
        return {"listed", sentence, tool::kExitListIncomplete};
      }
      return {"listed", sentence, tool::kExitSaved};
    }
    case ilink::ListOutcome::kNoWiredAdapter:
      return {"no-wired-adapter", "No wired network adapter with an address: nothing was asked.",
              tool::kExitCannotConnect};
    case ilink::ListOutcome::kNoAdapterList:
      return {"no-adapter-list", tool::ForDisplay("The network adapters could not be listed (" + list.error + ")."),
              tool::kExitCannotConnect};
    case ilink::ListOutcome::kPortUnavailable:
      return {"port-unavailable",
              tool::ForDisplay("UDP port 23125 stays taken by another program (" + list.error + ")."),
              tool::kExitCannotConnect};
    case ilink::ListOutcome::kSocketFailed:
      return {"socket-failed", tool::ForDisplay("The discovery could not be sent (" + list.error + ")."),
              tool::kExitCannotConnect};
  }
  return {"socket-failed", "The discovery could not be sent.", tool::kExitCannotConnect};
}

nlohmann::json ListReportJson(const ilink::InstrumentList& list) {
  nlohmann::json adapters = nlohmann::json::array();
  for (const auto& adapter : list.adapters) {
    adapters.push_back({{"description", adapter.description}, {"address", ilink::DottedText(adapter.address)}});
  }
  nlohmann::json instruments = nlohmann::json::array();
  for (const auto& instrument : list.instruments) instruments.push_back(ListedInstrumentJson(instrument));
  return {{"outcome", OutcomeJson(VerdictFor(list))},
          {"adapters", adapters},
          {"instruments", instruments},
          {"senders_not_kept", list.sendersNotKept},
          {"complete", list.complete}};
}

std::string ListLine(const ilink::ListedInstrument& instrument) {
  const std::string paired = instrument.pairedHostName.empty() ? "-" : instrument.pairedHostName;
  return tool::ForDisplay(instrument.name) + "\t" + tool::ForDisplay(instrument.hostName) + "\t" +
         ilink::DottedText(instrument.address) + "\t" + tool::ForDisplay(paired) + "\t" +
         tool::ForDisplay(instrument.adapter.description) + " (" + ilink::DottedText(instrument.adapter.address) +
         ")";
}

}  // namespace cli
