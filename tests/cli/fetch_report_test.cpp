#include "cli/fetch_report.h"

#include <gtest/gtest.h>

#include "cli/json_text.h"
#include "link/dotted_address.h"
#include "tool/outcome_words.h"

namespace {

using ilink::Ipv4Address;

tool::SessionStart ReadyStart() {
  tool::SessionStart start;
  start.fatal = tool::SessionStart::kReady;
  start.identity.name = "QX1";
  start.identity.hostName = "qx1-lab";
  start.identity.address = Ipv4Address(198, 51, 100, 2);
  start.software = {4, 110, 2};
  start.console = {1, 5};
  start.connectionText = "Connected to QX1 at 198.51.100.2 - [v4.110.2  v1.05]";
  return start;
}

tool::RetrievalOutcome SavedOutcome(std::uint64_t entries) {
  tool::RetrievalOutcome outcome;
  outcome.result = tool::RetrievalResult::kSaved;
  outcome.target = outcome.path = "out/QX1.zip";
  outcome.bytes = 1234;
  outcome.check.state = tool::ArchiveState::kIntact;
  outcome.check.intact = true;
  outcome.check.entries = entries;
  return outcome;
}

// Through the text, as a script reads it.
nlohmann::json Parsed(const nlohmann::json& value) {
  const std::string text = cli::JsonText(value);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  return nlohmann::json::parse(text);
}

TEST(FetchReport, ASavedRetrievalTellsEverything) {
  cli::RunFacts facts;
  facts.prepareMs = 1500;
  facts.downloadMs = 20;
  facts.sha256 = std::string(64, 'a');
  const auto outcome = SavedOutcome(3);
  const auto json = Parsed(cli::RetrievalReportJson(ReadyStart(), outcome, cli::VerdictFor(outcome, false), facts));
  EXPECT_EQ(json.at("outcome").at("word"), "saved");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 0);
  EXPECT_EQ(json.at("outcome").at("sentence"), tool::DescribeOutcome(outcome));
  EXPECT_EQ(json.at("instrument").at("name"), "QX1");
  EXPECT_EQ(json.at("instrument").at("host_name"), "qx1-lab");
  EXPECT_TRUE(json.at("instrument").at("paired_host").is_null()) << "the link holds none";
  EXPECT_EQ(json.at("instrument").at("address"), "198.51.100.2");
  EXPECT_EQ(json.at("versions").at("software"), "4.110.2");
  EXPECT_EQ(json.at("versions").at("console"), "1.05");
  EXPECT_EQ(json.at("path"), "out/QX1.zip");
  EXPECT_EQ(json.at("bytes"), 1234);
  EXPECT_EQ(json.at("log_files"), 3);
  EXPECT_EQ(json.at("prepare_ms"), 1500);
  EXPECT_EQ(json.at("download_ms"), 20);
  EXPECT_EQ(json.at("sha256"), std::string(64, 'a'));
  EXPECT_EQ(json.at("nothing_new"), false);
}

TEST(FetchReport, EachOutcomeKeepsItsWordAndCode) {
  const struct Case {
    tool::RetrievalOutcome outcome;
    bool nothingNew;
    const char* word;
    int exitCode;
    bool path;
    bool logFiles;
  } cases[] = {
      {SavedOutcome(0), true, "nothing-new", 0, false, true},
      {SavedOutcome(0), false, "saved", 0, true, true},
      {[] {
         auto o = SavedOutcome(0);
         o.check.state = tool::ArchiveState::kDamaged;
         o.check.intact = false;
         o.check.problem = "entry 2 fails its CRC";
         return o;
       }(),
       false, "damaged", 5, true, false},
      {[] {
         tool::RetrievalOutcome o;
         o.result = tool::RetrievalResult::kCancelled;
         return o;
       }(),
       false, "cancelled", 4, false, false},
      {[] {
         tool::RetrievalOutcome o;
         o.result = tool::RetrievalResult::kPrepareRefused;
         o.instrumentStatus = 3;
         return o;
       }(),
       false, "prepare-refused", 4, false, false},
  };
  for (const auto& c : cases) {
    cli::RunFacts facts;
    facts.nothingNew = c.nothingNew;
    facts.sha256 = std::string(64, 'b');
    const auto verdict = cli::VerdictFor(c.outcome, c.nothingNew);
    const auto json = Parsed(cli::RetrievalReportJson(ReadyStart(), c.outcome, verdict, facts));
    EXPECT_EQ(json.at("outcome").at("word"), c.word);
    EXPECT_EQ(json.at("outcome").at("exit_code"), c.exitCode) << c.word;
    EXPECT_EQ(json.at("path").is_null(), !c.path) << c.word;
    EXPECT_EQ(json.at("sha256").is_null(), !c.path) << c.word << ": a digest only of a file that was kept";
    EXPECT_EQ(json.at("log_files").is_null(), !c.logFiles) << c.word;
    EXPECT_EQ(json.at("nothing_new"), c.nothingNew);
  }
  EXPECT_NE(cli::VerdictFor(SavedOutcome(0), true).sentence.find("Nothing new"), std::string::npos);
}

TEST(FetchReport, StartUpsThatFail) {
  tool::SessionStart old = ReadyStart();
  old.fatal = tool::SessionStart::kTooOld;
  old.software = {4, 108, 5};
  old.connectionText.clear();
  auto json = Parsed(cli::StartReportJson(old));
  EXPECT_EQ(json.at("outcome").at("word"), "too-old");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 3);
  EXPECT_EQ(json.at("outcome").at("sentence"), tool::kTooOldMessage);
  EXPECT_EQ(json.at("versions").at("software"), "4.108.5");
  EXPECT_EQ(json.at("detail"), cli::TooOldDetail(old.software, old.console));

  tool::SessionStart none;
  none.detail = "the instrument QX1 did not accept a connection at 198.51.100.9";
  json = Parsed(cli::StartReportJson(none));
  EXPECT_EQ(json.at("outcome").at("word"), "cannot-connect");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 1);
  EXPECT_EQ(json.at("detail"), none.detail);
  EXPECT_TRUE(json.at("instrument").at("name").is_null());

  json = Parsed(cli::StartReportJson(ReadyStart()));
  EXPECT_EQ(json.at("outcome").at("word"), "ready");
  EXPECT_EQ(json.at("outcome").at("sentence"), ReadyStart().connectionText);
}

TEST(FetchReport, TooOldNamesBothVersions) {
  EXPECT_EQ(cli::TooOldDetail({4, 108, 5}, {1, 5}).rfind("the instrument runs software v4.108.5 (console v1.05); "
                                                         "log file upload needs v4.107.8",
                                                         0),
            0u)
      << cli::TooOldDetail({4, 108, 5}, {1, 5});
  EXPECT_NE(cli::TooOldDetail({0, 0, 0}, {0, 0}).find("did not tell its software version (console v0.00)"),
            std::string::npos);
}

ilink::ListedInstrument Listed(const std::string& name, std::uint32_t last) {
  ilink::ListedInstrument entry;
  entry.name = name;
  entry.hostName = name + "-lab";
  entry.address = entry.senderAddress = Ipv4Address(198, 51, 100, last);
  entry.adapter.description = "eth0";
  entry.adapter.address = Ipv4Address(198, 51, 100, 1);
  return entry;
}

TEST(FetchReport, TheListing) {
  ilink::InstrumentList list;
  list.adapters.push_back(Listed("x", 1).adapter);
  list.instruments = {Listed("QX1", 2), Listed("Q\x1b[2J", 3)};
  list.instruments[0].pairedHostName = "lab-pc";
  EXPECT_EQ(cli::ListLine(list.instruments[0]), "QX1\tQX1-lab\t198.51.100.2\tlab-pc\teth0 (198.51.100.1)");
  EXPECT_EQ(cli::ListLine(list.instruments[1]),
            "Q\\x1b[2J\tQ\\x1b[2J-lab\t198.51.100.3\t-\teth0 (198.51.100.1)");
  auto json = Parsed(cli::ListReportJson(list));
  EXPECT_EQ(json.at("outcome").at("word"), "listed");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 0);
  ASSERT_EQ(json.at("instruments").size(), 2u);
  EXPECT_EQ(json.at("instruments")[1].at("name"), "Q\x1b[2J") << "JSON carries the bytes; the parser unescapes";
  EXPECT_EQ(json.at("adapters")[0].at("address"), "198.51.100.1");

  list.instruments.clear();
  EXPECT_EQ(cli::VerdictFor(list).exitCode, 0) << "no one answered is an answer";
  EXPECT_EQ(cli::VerdictFor(list).sentence, "No instrument answered on 1 wired adapter.");

  const struct Case {
    ilink::ListOutcome outcome;
    const char* word;
  } failures[] = {{ilink::ListOutcome::kNoWiredAdapter, "no-wired-adapter"},
                  {ilink::ListOutcome::kNoAdapterList, "no-adapter-list"},
                  {ilink::ListOutcome::kPortUnavailable, "port-unavailable"},
                  {ilink::ListOutcome::kSocketFailed, "socket-failed"}};
  for (const auto& c : failures) {
    list.outcome = c.outcome;
    list.error = "bind: Address in use\x1b";
    const auto verdict = cli::VerdictFor(list);
    EXPECT_EQ(verdict.word, c.word);
    EXPECT_EQ(verdict.exitCode, tool::kExitCannotConnect) << c.word;
    EXPECT_EQ(verdict.sentence.find('\x1b'), std::string::npos) << c.word;
  }
}

}  // namespace
