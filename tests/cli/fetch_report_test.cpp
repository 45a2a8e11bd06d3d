/*
 * Tests the reports the fetch command writes. These are the JSON objects for a start-up, a
 * retrieval, a listing and a usage error, and the verdict each outcome maps to. The file also
 * covers the listing line, the UTC start stamp, the message style, the hints after a failure and
 * the one-line journal summary. Every object goes through Parsed, which renders it as text and
 * parses it back, so the tests see what a script reading that line would see. ReadyStart and
 * SavedOutcome give a connected instrument and a saved, intact archive, and the cases change one
 * field at a time from them.
 */
#include "cli/fetch_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/json_text.h"
#include "link/wire/dotted_address.h"
#include "tool/words/outcome_words.h"

namespace {

using ilink::Ipv4Address;

// One fixed stamp, so that the started member of every object can be compared exactly.
const cli::RunStamp kStamp{"2026-12-17T02:30:12Z"};

// A start that reached the instrument with every identity field and both versions known; its
// connection text is what the ready outcome uses as its sentence.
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

// A saved, intact archive of 1234 bytes; the entry count becomes the report's log_files.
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
  // A script reads one line per object, so the text must hold no newline.
  const std::string text = cli::JsonText(value);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  return nlohmann::json::parse(text);
}

// A kept file gets an absolute path, its size, its log file count, timings and digest; paired_host
// is null because ReadyStart sets no paired host.
TEST(FetchReport, ASavedRetrievalTellsEverything) {
  cli::RunFacts facts;
  facts.prepareMs = 1500;
  facts.downloadMs = 20;
  facts.sha256 = std::string(64, 'a');
  const auto outcome = SavedOutcome(3);
  const auto json = Parsed(
      cli::RetrievalReportJson(kStamp, ReadyStart(), outcome, cli::VerdictFor(outcome, false), facts));
  EXPECT_EQ(json.at("outcome").at("word"), "saved");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 0);
  EXPECT_EQ(json.at("outcome").at("sentence"), tool::DescribeOutcome(outcome));
  EXPECT_EQ(json.at("instrument").at("name"), "QX1");
  EXPECT_EQ(json.at("instrument").at("host_name"), "qx1-lab");
  EXPECT_TRUE(json.at("instrument").at("paired_host").is_null()) << "the link holds none";
  EXPECT_EQ(json.at("instrument").at("address"), "198.51.100.2");
  EXPECT_EQ(json.at("versions").at("software"), "4.110.2");
  EXPECT_EQ(json.at("versions").at("console"), "1.05");
  EXPECT_EQ(json.at("path"), std::filesystem::absolute("out/QX1.zip").string()) << "absolute";
  EXPECT_EQ(json.at("bytes"), 1234);
  EXPECT_EQ(json.at("log_files"), 3);
  EXPECT_EQ(json.at("prepare_ms"), 1500);
  EXPECT_EQ(json.at("download_ms"), 20);
  EXPECT_EQ(json.at("sha256"), std::string(64, 'a'));
  EXPECT_EQ(json.at("nothing_new"), false);
}

// The same saved outcome is nothing-new with a null path when nothingNew is set, and saved with a
// path otherwise. A damaged archive keeps its path but gives no log file count, and cancelled and
// prepare-refused keep no file. The digest is null whenever the path is, even though the facts
// always carry one.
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
    const auto json = Parsed(cli::RetrievalReportJson(kStamp, ReadyStart(), c.outcome, verdict, facts));
    EXPECT_EQ(json.at("outcome").at("word"), c.word);
    EXPECT_EQ(json.at("outcome").at("exit_code"), c.exitCode) << c.word;
    EXPECT_EQ(json.at("path").is_null(), !c.path) << c.word;
    EXPECT_EQ(json.at("sha256").is_null(), !c.path) << c.word << ": a digest only of a file that was kept";
    EXPECT_EQ(json.at("log_files").is_null(), !c.logFiles) << c.word;
    EXPECT_EQ(json.at("nothing_new"), c.nothingNew);
  }
  EXPECT_NE(cli::VerdictFor(SavedOutcome(0), true).sentence.find("Nothing new"), std::string::npos);
}

// A too-old start gives exit 3 with the versions it learned. A default start is cannot-connect,
// exit 1, with its detail and a null name. A ready start uses its connection text as the sentence.
TEST(FetchReport, StartUpsThatFail) {
  tool::SessionStart old = ReadyStart();
  old.fatal = tool::SessionStart::kTooOld;
  old.software = {4, 108, 5};
  old.connectionText.clear();
  auto json = Parsed(cli::StartReportJson(kStamp, old));
  EXPECT_EQ(json.at("outcome").at("word"), "too-old");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 3);
  EXPECT_EQ(json.at("outcome").at("sentence"), tool::kTooOldMessage);
  EXPECT_EQ(json.at("versions").at("software"), "4.108.5");
  EXPECT_EQ(json.at("detail"), tool::TooOldDetail(old.software, old.console));

  tool::SessionStart none;
  none.detail = "the instrument QX1 did not accept a connection at 198.51.100.9";
  json = Parsed(cli::StartReportJson(kStamp, none));
  EXPECT_EQ(json.at("outcome").at("word"), "cannot-connect");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 1);
  EXPECT_EQ(json.at("detail"), none.detail);
  EXPECT_TRUE(json.at("instrument").at("name").is_null());

  json = Parsed(cli::StartReportJson(kStamp, ReadyStart()));
  EXPECT_EQ(json.at("outcome").at("word"), "ready");
  EXPECT_EQ(json.at("outcome").at("sentence"), ReadyStart().connectionText);
}

// The detail leads with both versions and the version needed; a zero software version is worded as
// not told, while the console version is still shown.
TEST(FetchReport, TooOldNamesBothVersions) {
  EXPECT_EQ(tool::TooOldDetail({4, 108, 5}, {1, 5})
                .rfind("the instrument runs software v4.108.5 (console v1.05); "
                       "log file upload needs v4.107.8",
                       0),
            0u)
      << tool::TooOldDetail({4, 108, 5}, {1, 5});
  EXPECT_NE(tool::TooOldDetail({0, 0, 0}, {0, 0}).find("did not tell its software version (console v0.00)"),
            std::string::npos);
}

// A listed instrument whose host name is its name plus a suffix, reached at the given last address
// byte over one wired adapter.
ilink::ListedInstrument Listed(const std::string& name, std::uint32_t last) {
  ilink::ListedInstrument entry;
  entry.name = name;
  entry.hostName = name + "-lab";
  entry.address = entry.senderAddress = Ipv4Address(198, 51, 100, last);
  entry.adapter.description = "eth0";
  entry.adapter.address = Ipv4Address(198, 51, 100, 1);
  return entry;
}

// ListLine is tab separated: name, host, address, the paired host or - when it is empty, then the
// adapter with its address. Escape bytes are escaped in the line but carried as real bytes in the
// JSON.
TEST(FetchReport, TheListing) {
  ilink::InstrumentList list;
  list.adapters.push_back(Listed("x", 1).adapter);
  list.instruments = {Listed("QX1", 2), Listed("Q\x1b[2J", 3)};
  list.instruments[0].pairedHostName = "lab-pc";
  EXPECT_EQ(cli::ListLine(list.instruments[0]), "QX1\tQX1-lab\t198.51.100.2\tlab-pc\teth0 (198.51.100.1)");
  EXPECT_EQ(cli::ListLine(list.instruments[1]),
            "Q\\x1b[2J\tQ\\x1b[2J-lab\t198.51.100.3\t-\teth0 (198.51.100.1)");
  auto json = Parsed(cli::ListReportJson(kStamp, list));
  EXPECT_EQ(json.at("outcome").at("word"), "listed");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 0);
  ASSERT_EQ(json.at("instruments").size(), 2u);
  EXPECT_EQ(json.at("instruments")[1].at("name"), "Q\x1b[2J") << "JSON carries the bytes; the parser unescapes";
  EXPECT_EQ(json.at("adapters")[0].at("address"), "198.51.100.1");

  list.instruments.clear();
  // A successful list that found no one still exits 0.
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
    // The error holds an escape byte, which must not reach the sentence for any failure word.
    list.error = "bind: Address in use\x1b";
    const auto verdict = cli::VerdictFor(list);
    EXPECT_EQ(verdict.word, c.word);
    EXPECT_EQ(verdict.exitCode, tool::kExitCannotConnect) << c.word;
    EXPECT_EQ(verdict.sentence.find('\x1b'), std::string::npos) << c.word;
  }
}

// What is not known is null, never a value that looks like one: an instrument never
// reached has no address "0.0.0.0" and no versions "0.000.0" and "0.00".
TEST(FetchReport, WhatIsNotKnownIsNull) {
  // A default start learned nothing, so every identity member and both versions come out null
  // rather than as zeros.
  const tool::SessionStart unreached;  // cannot connect, nothing learned
  auto json = Parsed(cli::StartReportJson(kStamp, unreached));
  for (const char* member : {"name", "host_name", "paired_host", "address"}) {
    EXPECT_TRUE(json.at("instrument").at(member).is_null()) << member;
  }
  EXPECT_TRUE(json.at("versions").at("software").is_null());
  EXPECT_TRUE(json.at("versions").at("console").is_null());

  // Connected, the console request unanswered: the software version is known, the
  // console's is not.
  tool::SessionStart start = ReadyStart();
  // A zero console version counts as unknown, while the software version still prints.
  start.console = {};
  start.identity.hostName = "";  // the instrument gave an empty host name
  start.identity.pairedHostName = "";
  json = Parsed(cli::StartReportJson(kStamp, start));
  EXPECT_EQ(json.at("versions").at("software"), "4.110.2");
  EXPECT_TRUE(json.at("versions").at("console").is_null());
  EXPECT_TRUE(json.at("instrument").at("host_name").is_null()) << "an empty name is no name";
  EXPECT_TRUE(json.at("instrument").at("paired_host").is_null());

  // Too old because the information request got no usable reply.
  tool::SessionStart silent = ReadyStart();
  silent.fatal = tool::SessionStart::kTooOld;
  // A zero software version is null, and the console version that is known still prints.
  silent.software = {};
  json = Parsed(cli::StartReportJson(kStamp, silent));
  EXPECT_TRUE(json.at("versions").at("software").is_null());
  EXPECT_EQ(json.at("versions").at("console"), "1.05");
}

// An instrument seen by --list and the same one connected to (by discovery, the settings,
// a search or an address) give the same four members, none as "" on one path and null
// on another.
TEST(FetchReport, TheSameInstrumentLooksTheSameInTheListAndInARun) {
  // An empty paired host from discovery and a missing one from the other paths both become null,
  // so each of the four members matches the listing's. An address of 0 and an empty host name are
  // null in the listing too.
  ilink::ListedInstrument listed;
  listed.name = "QX1";
  listed.hostName = "qx1-lab";
  listed.pairedHostName = "";  // the discovery reply's empty field
  listed.address = listed.senderAddress = Ipv4Address(198, 51, 100, 2);
  const auto fromList = Parsed(cli::ListedInstrumentJson(listed));
  struct Case {
    const char* path;
    std::optional<std::string> paired;
  } const cases[] = {{"discovery: an empty field", std::string()},
                     {"settings, search, address: none held", {}}};
  for (const Case& c : cases) {
    tool::SessionStart start = ReadyStart();
    start.identity.pairedHostName = c.paired;
    const auto fromRun = Parsed(cli::StartReportJson(kStamp, start)).at("instrument");
    for (const char* member : {"name", "host_name", "paired_host", "address"}) {
      EXPECT_EQ(fromRun.at(member), fromList.at(member)) << c.path << ": " << member;
    }
  }
  listed.hostName = "";
  listed.address = 0;
  const auto bare = Parsed(cli::ListedInstrumentJson(listed));
  EXPECT_TRUE(bare.at("host_name").is_null());
  EXPECT_TRUE(bare.at("address").is_null());
}

// Every object names the program and when the run began, usage errors included.
TEST(FetchReport, EveryObjectCarriesTheToolAndTheStart) {
  // Covers each of the five report builders, the usage one included, and each must add the tool's
  // name, a three-part version and the stamp.
  const auto outcome = SavedOutcome(1);
  const nlohmann::json objects[] = {
      cli::StartReportJson(kStamp, ReadyStart()),
      cli::StartReportJson(kStamp, tool::SessionStart{}),
      cli::RetrievalReportJson(kStamp, ReadyStart(), outcome, cli::VerdictFor(outcome, false), cli::RunFacts{}),
      cli::ListReportJson(kStamp, ilink::InstrumentList{}),
      cli::UsageReportJson(kStamp, "--timeout takes a number of seconds"),
  };
  for (const auto& object : objects) {
    const auto json = Parsed(object);
    EXPECT_EQ(json.at("tool").at("name"), "tressel-fetch") << json;
    const std::string version = json.at("tool").at("version");
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
    EXPECT_EQ(json.at("started"), "2026-12-17T02:30:12Z");
  }
}

// A usage report holds only outcome, started and tool, with exit 2.
TEST(FetchReport, AUsageErrorIsAnObjectOfItsOwn) {
  const auto json = Parsed(
      cli::UsageReportJson(kStamp, "--info and --list are two different questions; ask one"));
  EXPECT_EQ(json.at("outcome").at("word"), "usage");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 2);
  EXPECT_EQ(json.at("outcome").at("sentence"), "--info and --list are two different questions; ask one");
  std::set<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"outcome", "started", "tool"}));
  EXPECT_EQ(cli::UsageVerdict("x").exitCode, tool::kExitUsage);
}

// Fractions of a second are dropped rather than rounded, so a time 999 ms before midnight still
// shows the day's last second.
TEST(FetchReport, TheStartIsUtcToTheSecond) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const struct Case {
    system_clock::time_point when;
    const char* text;
  } cases[] = {
      {system_clock::time_point(seconds(0)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(seconds(1797474612)), "2026-12-17T02:30:12Z"},
      {system_clock::time_point(seconds(1709251199)) + std::chrono::milliseconds(999), "2024-02-29T23:59:59Z"},
      {system_clock::time_point(seconds(951868800)), "2000-03-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::UtcIsoTime(c.when), c.text);
  // StampNow's value can't be fixed, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(cli::StampNow().started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// A leading capital is lowered unless the word goes on in capitals, so A and The become lower case
// while TMPDIR and QX1 stay. One final period is dropped but an ellipsis is kept, and a lone
// period becomes empty.
TEST(FetchReport, MessagesAfterTheProgramsNameAreInOneStyle) {
  const struct Case {
    const char* message;
    const char* styled;
  } cases[] = {
      {"The following argument was not expected: x", "the following argument was not expected: x"},
      {"A value is needed.", "a value is needed"},
      {"TMPDIR is not a folder", "TMPDIR is not a folder"},
      {"QX1 did not answer.", "QX1 did not answer"},
      {"--timeout needs a value", "--timeout needs a value"},
      {"it was cut short after 'abc...'", "it was cut short after 'abc...'"},
      {"and so on...", "and so on..."},
      {"", ""},
      {".", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::GnuStyle(c.message), c.styled) << c.message;
}

// With nothing learned at the start, the hints are to check the cable, list the instruments and
// trace with --verbose. The last is dropped when the run is already verbose, and a too-old or
// ready start gets no hints.
TEST(FetchReport, HintsSayWhatToTryNext) {
  const std::string cable =
      "hint: check the cable, and that this computer's wired adapter has an address (169.254.x.x on a direct cable)";
  const std::string list = "hint: tressel-fetch --list shows which instruments answer";
  const std::string verbose = "hint: tressel-fetch --verbose shows each step of the connection";
  cli::HintContext context;
  EXPECT_EQ(cli::StartHints(tool::SessionStart{}, context), (std::vector<std::string>{cable, list, verbose}));
  context.verbose = true;
  EXPECT_EQ(cli::StartHints(tool::SessionStart{}, context), (std::vector<std::string>{cable, list}))
      << "a run that traces already shows each step";
  tool::SessionStart old = ReadyStart();
  old.fatal = tool::SessionStart::kTooOld;
  EXPECT_TRUE(cli::StartHints(old, context).empty()) << "its detail says what is needed";
  EXPECT_TRUE(cli::StartHints(ReadyStart(), context).empty());

  tool::RetrievalOutcome timedOut;
  timedOut.result = tool::RetrievalResult::kPreparationTimedOut;
  const struct Case {
    std::chrono::milliseconds timeout;
    const char* hint;
  } cases[] = {
      {std::chrono::seconds(600),
       "hint: the limit was --timeout 600 (10 min); give the instrument longer with a larger one, such as "
       "--timeout 1200"},
      {std::chrono::milliseconds(500),
       "hint: the limit was --timeout 0.5 (0.5 s); give the instrument longer with a larger one, such as --timeout 1"},
      {std::chrono::seconds(90),
       "hint: the limit was --timeout 90 (1 min 30 s); give the instrument longer with a larger one, such as "
       "--timeout 180"},
      {std::chrono::seconds(5400),
       "hint: the limit was --timeout 5400 (1 h 30 min); give the instrument longer with a larger one, such as "
       "--timeout 10800"},
      {std::chrono::seconds(50000),
       "hint: the limit was --timeout 50000 (13 h 53 min); give the instrument longer with a larger one, such as "
       "--timeout 86400"},
      {std::chrono::seconds(86400),
       "hint: the limit was --timeout 86400 (24 h), the largest it takes; the instrument may not finish at all"},
  };
  // The hint states the limit in seconds and in larger units, and suggests double it, capped at a
  // day. So 600 suggests 1200, 0.5 suggests 1 and 50000 suggests 86400, while at 86400 it says no
  // larger limit exists.
  for (const Case& c : cases) {
    context.timeout = c.timeout;
    EXPECT_EQ(cli::RetrievalHints(timedOut, context), std::vector<std::string>{c.hint});
  }

  // A write failure gets a hint only when writing to stdout, where the archive first goes to a
  // private folder in the temporary folder.
  tool::RetrievalOutcome writeFailed;
  writeFailed.result = tool::RetrievalResult::kWriteFailed;
  EXPECT_TRUE(cli::RetrievalHints(writeFailed, context).empty()) << "a file of the user's own";
  context.toStandardOutput = true;
  context.temporaryFolder = "/var/tmp";
  EXPECT_EQ(cli::RetrievalHints(writeFailed, context),
            std::vector<std::string>{
                "hint: --output - checks the archive in a private folder in TMPDIR (here /var/tmp) "
                "before it writes it to stdout; when that folder lacks room or may not be "
                "written, set TMPDIR to another"});
  EXPECT_TRUE(cli::RetrievalHints(SavedOutcome(1), context).empty());
}

// The nightly unit's journal gets one line per run, the instrument's name first.
TEST(FetchReport, ARunThatSucceededLeavesOneLineNamingTheInstrument) {
  // Made absolute the same way the report does it, so the expectations hold whatever the working
  // folder.
  const std::string absolute = std::filesystem::absolute("out/QX1.zip").string();
  tool::SessionStart unnamed = ReadyStart();
  unnamed.identity.name = "";
  tool::SessionStart hostile = ReadyStart();
  hostile.identity.name = "Q\x1b[2JX";
  const auto withWarning = [] {
    auto o = SavedOutcome(3);
    o.warning = "fsync: Input/output error";
    return o;
  }();
  const auto damaged = [] {
    auto o = SavedOutcome(0);
    o.check.state = tool::ArchiveState::kDamaged;
    o.check.intact = false;
    return o;
  }();
  tool::RetrievalOutcome cutOff;
  cutOff.result = tool::RetrievalResult::kCutOff;
  const struct Case {
    const char* what;
    tool::SessionStart start;
    tool::RetrievalOutcome outcome;
    bool nothingNew;
    bool toStdout;
    std::string line;
  } cases[] = {
      {"saved", ReadyStart(), SavedOutcome(3), false, false, "QX1: saved 3 log files (1.2 kB) to " + absolute},
      {"one log file", ReadyStart(), SavedOutcome(1), false, false,
       "QX1: saved 1 log file (1.2 kB) to " + absolute},
      {"nothing new", ReadyStart(), SavedOutcome(0), true, false, "QX1: nothing new"},
      {"to stdout", ReadyStart(), SavedOutcome(2), false, true, "QX1: wrote 2 log files (1.2 kB) to stdout"},
      {"a name may not survive", ReadyStart(), withWarning, false, false,
       "QX1: saved 3 log files (1.2 kB) to " + absolute +
           "; the name may not survive a power cut (fsync: Input/output error)"},
      {"no name: the address", unnamed, SavedOutcome(3), false, false,
       "198.51.100.2: saved 3 log files (1.2 kB) to " + absolute},
      {"a name is escaped", hostile, SavedOutcome(0), true, false, "Q\\x1b[2JX: nothing new"},
      {"damaged is no success", ReadyStart(), damaged, false, false, ""},
      {"a failure is no success", ReadyStart(), cutOff, false, false, ""},
  };
  // Sizes show as kB with one decimal, so 1234 bytes is 1.2 kB, and one log file is singular.
  // Without a name the address leads, an fsync warning is appended, and damaged or failed outcomes
  // give an empty string.
  for (const Case& c : cases) {
    EXPECT_EQ(cli::JournalLine(c.start, c.outcome, c.nothingNew, c.toStdout), c.line) << c.what;
  }
  // An identity with nothing known gives an empty name.
  EXPECT_EQ(cli::RunName(tool::InstrumentIdentity{}), "") << "nothing known";
}

}  // namespace
