// tressel-fetch as scripts and scheduled jobs use it, in the host namespace against ardo-sim
// in the instrument namespace (an ordinary network, the address in the settings): what
// stdout carries (the path, one JSON object, the archive itself), the exit codes of each
// outcome and of the signals, --skip-empty, --output into a folder, and options refused
// before anything is sent.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/digest.h"
#include "tests/support/fetch_program.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/wait_until.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using testfiles::FolderNames;
using testfiles::ReadFile;

// True when part occurs anywhere in text; an empty part always matches.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Lowercase-free of assumptions: returns the hex form of the SHA-256 of bytes, or an empty string
// when Sha256Of yields no digest.
std::string Sha256Hex(const std::string& bytes) {
  const auto digest = platform::Sha256Of(bytes.data(), bytes.size());
  return digest ? platform::HexDigest(*digest) : "";
}

// The one JSON object a run printed, and nothing else on stdout.
nlohmann::json OnlyJsonOf(const testfetch::Run& run) {
  // Exactly one newline on stdout means one single-line object and nothing else. This is EXPECT
  // rather than ASSERT, so the object is still parsed and returned for the caller's checks.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.Both();
  return testfetch::JsonOf(run);
}

class FetchForScripts : public testfetch::FetchFixture {
 protected:
  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--register",    "--address", "198.51.100.2", "--state",           state_.path().string(),
        "--sample-logs", "3",         "--stats",      StatsFile().string()};
    // A --prepare-seconds in extra takes the place of the default 0 rather than following it.
    // Otherwise preparation ends at once.
    if (std::find(extra.begin(), extra.end(), "--prepare-seconds") == extra.end()) {
      args.insert(args.end(), {"--prepare-seconds", "0"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    StartSimWith(args);
  }
  // A crafted archive of three logs, served byte for byte.
  std::string ServeThreeLogs() {
    // The archive is kept in the simulator's state folder and read back, so the test holds exactly
    // the bytes that are served.
    const fs::path file = state_.path() / "served.zip";
    testzip::WriteBytes(file, testzip::Archive(testzip::ThreeLogs()));
    StartSim({"--archive-file", file.string()});
    return ReadFile(file);
  }

  // Returns the raw value, which is empty when the key was never counted. Callers that need a
  // number apply atoi, which turns empty into 0.
  std::string Stat(const std::string& key) const { return testfiles::ReadKeyValues(StatsFile())[key]; }
};

TEST_F(FetchForScripts, OnSuccessStdoutHoldsThePathAloneAndMessagesGoToStderr) {
  StartSim();
  const auto run = Fetch({"--output", Out("logs.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(run.out, Out("logs.zip").string() + "\n");
  // stderr is no terminal here, as in the nightly unit's journal: one line, naming the
  // instrument first.
  EXPECT_TRUE(std::regex_match(run.err, std::regex("QX1: saved 3 log files \\([0-9.]+ kB\\) to " +
                                                   Out("logs.zip").string() + "\n")))
      << run.err;
  // --quiet silences the people, not the result.
  const auto quiet = Fetch({"--quiet", "--include-previous", "--output", Out("again.zip").string()});
  // --include-previous asks again for logs the first run already took, so this second run also has
  // logs to save.
  ASSERT_EQ(quiet.exitCode, 0) << quiet.Both();
  EXPECT_EQ(quiet.out, Out("again.zip").string() + "\n");
  EXPECT_EQ(quiet.err, "");
}

TEST_F(FetchForScripts, TheJsonOfASavedArchiveCarriesItsDigest) {
  // ServeThreeLogs returns the served bytes, so size, digest and saved content are each compared
  // against what was actually sent.
  const std::string served = ServeThreeLogs();
  const auto run = Fetch({"--json", "--output", Out("logs.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  const auto json = OnlyJsonOf(run);
  EXPECT_EQ(json["outcome"]["word"], "saved");
  EXPECT_EQ(json["outcome"]["exit_code"], 0);
  EXPECT_TRUE(Contains(json["outcome"]["sentence"].get<std::string>(), "Saved 3 log files"));
  EXPECT_EQ(json["instrument"]["name"], "QX1");
  EXPECT_EQ(json["instrument"]["address"], "198.51.100.2");
  EXPECT_TRUE(json["instrument"]["host_name"].is_string());
  EXPECT_TRUE(json["versions"]["software"].is_string());
  EXPECT_TRUE(json["versions"]["console"].is_string());
  EXPECT_EQ(json["path"], Out("logs.zip").string());
  EXPECT_EQ(json["bytes"], served.size());
  EXPECT_EQ(json["log_files"], 3);
  EXPECT_GE(json["prepare_ms"].get<std::int64_t>(), 500) << "one status poll half a second after the prepare";
  EXPECT_GE(json["download_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(json["sha256"], Sha256Hex(served));
  EXPECT_EQ(ReadFile(Out("logs.zip")), served);
  // false here, because three logs were saved.
  EXPECT_EQ(json["nothing_new"], false);
}

TEST_F(FetchForScripts, TheJsonOfEveryOutcomeSaysTheWordAndTheExitCode) {
  const struct Case {
    const char* what;
    std::vector<std::string> sim;  // empty: no instrument at all
    std::vector<std::string> args;
    const char* word;
    int exitCode;
  } cases[] = {
      {"info", {"--software-version", "4.110.2"}, {"--info"}, "ready", 0},
      {"too old", {"--software-version", "4.108.5"}, {"--info"}, "too-old", 3},
      {"too old, retrieving", {"--software-version", "4.108.5"}, {}, "too-old", 3},
      {"no instrument", {}, {}, "cannot-connect", 1},
      {"refused", {"--fault", "prepare-refused=3"}, {}, "prepare-refused", 4},
      {"status error", {"--fault", "status-error=5"}, {}, "preparation-failed", 4},
      {"cut off", {"--archive-bytes", "64K", "--fault", "drop-after-frame=1"}, {}, "cut-off", 4},
      {"damaged", {"--archive-bytes", "20000"}, {}, "damaged", 5},
      {"timed out", {"--prepare-seconds", "30"}, {"--timeout", "1"}, "preparation-timed-out", 4},
  };
  // Each row gives simulator options (none means no simulator), extra fetch arguments, and the
  // expected outcome word and exit code. Version 4.110.2 is accepted and 4.108.5 is too old,
  // whether asked with --info or while retrieving.
  for (const auto& c : cases) {
    // The previous row's simulator is released first, so a row without one has nothing answering.
    sim_.reset();
    if (!c.sim.empty()) {
      StartSim(c.sim);
    } else {
      // The settings name an address where nothing answers, and no one answers the search.
      fs::create_directories(config_.path() / "Norvale");
      // The file is truncated and rewritten in the registry export format with CRLF line ends. It
      // names QX1 and an address where nothing answers.
      std::ofstream(config_.path() / "Norvale" / "Ardo.reg", std::ios::trunc)
          << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
             "\"strInstrumentName\"=\"QX1\"\r\n\"dwInstrumentIPAddress\"=dword:c6336402\r\n";
    }
    std::vector<std::string> args = c.args;
    // --json is added to every row, and --output only to retrieving rows, since --info saves
    // nothing.
    args.insert(args.end(), {"--json"});
    if (std::find(args.begin(), args.end(), "--info") == args.end()) {
      args.insert(args.end(), {"--output", Out("logs.zip").string()});
    }
    const auto run = Fetch(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.Both();
    const auto json = OnlyJsonOf(run);
    EXPECT_EQ(json["outcome"]["word"], c.word) << c.what;
    EXPECT_EQ(json["outcome"]["exit_code"], c.exitCode) << c.what;
    EXPECT_TRUE(json["outcome"]["sentence"].is_string()) << c.what;
    EXPECT_TRUE(json.contains("instrument")) << c.what;
    // Exit 5 (damaged) still saves the bytes, so path and digest are present, and the file is
    // removed at the end of the row. Every other failure leaves no path and no file.
    if (c.exitCode == 5) {
      // Saved as delivered: where, and the digest of what is there.
      EXPECT_EQ(json["path"], Out("logs.zip").string());
      EXPECT_EQ(json["sha256"], Sha256Hex(ReadFile(Out("logs.zip"))));
      EXPECT_TRUE(json["log_files"].is_null()) << "not known for an archive that is not intact";
    } else if (c.exitCode != 0) {
      // value() gives null when "path" is absent, so a missing key and an explicit null both pass.
      EXPECT_TRUE(json.value("path", nlohmann::json()).is_null()) << c.what;
      EXPECT_FALSE(fs::exists(Out("logs.zip"))) << c.what;
    }
    // A too-old instrument is reported the same way with --info as while retrieving.
    if (c.exitCode == 3) {
      EXPECT_EQ(json["versions"]["software"], "4.108.5");
      EXPECT_TRUE(Contains(run.err, "Instrument Software is too old to support Log File Upload.\n")) << run.err;
      EXPECT_TRUE(Contains(run.err, "software v4.108.5 (console v"))
          << "the detail line names both: " << run.err;
    }
    // The damaged file is removed so the next row's "no file" check starts clean.
    if (c.exitCode == 5) std::filesystem::remove(Out("logs.zip"));
  }
}

// The first run saves 3 logs, and the instrument then treats them as uploaded. Later runs without
// --include-previous find nothing new and keep no file.
TEST_F(FetchForScripts, SkipEmptyKeepsNoArchiveWithoutLogs) {
  StartSim();
  auto run = Fetch({"--skip-empty", "--output", Out("first.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(testfiles::EntriesIn(Out("first.zip")), 3) << "an archive with logs is kept";

  // Every log was uploaded by the first run: the next archive holds none.
  run = Fetch({"--skip-empty", "--output", out_.path().string() + "/"});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(run.out, "") << "no path: nothing was kept";
  EXPECT_EQ(run.err, "QX1: nothing new\n");
  EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"first.zip"});

  // In JSON, "nothing new" is exit 0 with log_files 0 and a null path and digest.
  run = Fetch({"--skip-empty", "--json", "--output", Out("second.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  const auto json = OnlyJsonOf(run);
  EXPECT_EQ(json["outcome"]["word"], "nothing-new");
  EXPECT_EQ(json["nothing_new"], true);
  EXPECT_EQ(json["log_files"], 0);
  EXPECT_TRUE(json["path"].is_null());
  EXPECT_TRUE(json["sha256"].is_null());

  // With --force over an existing file, an empty archive does not take its place.
  std::ofstream(Out("first.zip"), std::ios::trunc) << "the archive of last week";
  // Even with --force, an archive with no logs does not replace the old content.
  run = Fetch({"--skip-empty", "--force", "--output", Out("first.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(ReadFile(Out("first.zip")), "the archive of last week");
  EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"first.zip"});
  // ... and one with logs does.
  run = Fetch({"--skip-empty", "--force", "--include-previous", "--output", Out("first.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(run.out, Out("first.zip").string() + "\n");
  EXPECT_EQ(testfiles::EntriesIn(Out("first.zip")), 3);
  EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"first.zip"});
}

// Both spellings of the folder, with and without a trailing slash, get a name that starts with
// "QX1-". Only the prefix and the length of the sample name in the code are checked, not the
// digits.
TEST_F(FetchForScripts, AFolderAsOutputGetsTheDefaultNameInsideIt) {
  StartSim();
  fs::create_directories(Out("existing"));
  for (const std::string& given : {Out("existing").string(), Out("existing").string() + "/"}) {
    const auto run = Fetch({"--include-previous", "--output", given});
    ASSERT_EQ(run.exitCode, 0) << given << ": " << run.Both();
    const auto names = FolderNames(Out("existing"));
    ASSERT_EQ(names.size(), 1u) << given;
    EXPECT_EQ(names[0].rfind("QX1-", 0), 0u) << names[0];
    EXPECT_EQ(names[0].size(), std::string("QX1-20261217-021500.zip").size()) << names[0];
    EXPECT_EQ(run.out, (Out("existing") / names[0]).string() + "\n");
    // The file is removed so the next spelling's folder again holds exactly one name.
    fs::remove(Out("existing") / names[0]);
  }
  // A folder that does not exist is not made: the reason, before the instrument is asked.
  const auto run = Fetch({"--output", Out("missing").string() + "/"});
  // Exit 4 names the reason, and the instrument is never asked.
  EXPECT_EQ(run.exitCode, 4) << run.Both();
  EXPECT_TRUE(Contains(run.err, "No such file or directory")) << run.err;
}

TEST_F(FetchForScripts, OutputDashPipesTheCheckedArchive) {
  const std::string served = ServeThreeLogs();
  testnet::TempDir spool;
  // TMPDIR points the copy made for the check into spool, so the test can confirm that nothing of
  // it remains afterwards.
  const testnet::Environment tmp = {{"TMPDIR", spool.path().string()}};
  const fs::path piped = out_.path() / "piped.zip";
  // pipeInto carries stdout into piped, so piped holds exactly what was written to stdout.
  auto run = Fetch({"--output", "-"}, {.pipeInto = piped, .env = tmp});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(ReadFile(piped), served) << "byte for byte through the pipe";
  EXPECT_TRUE(Contains(run.err, "to stdout")) << run.err;
  EXPECT_EQ(FolderNames(spool.path()), std::vector<std::string>{}) << "nothing is left of the check's copy";
  EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"piped.zip"});

  // Damaged: delivered as it came, and the exit code says so.
  StartSim({"--archive-bytes", "20000"});
  // 20000 bytes that are no valid archive still reach the pipe whole, and the exit code is 5.
  run = Fetch({"--output", "-"}, {.pipeInto = piped, .env = tmp});
  EXPECT_EQ(run.exitCode, 5) << run.Both();
  EXPECT_EQ(fs::file_size(piped), 20000u);
  // Cut off: the reader gets nothing at all.
  StartSim({"--archive-bytes", "64K", "--fault", "drop-after-frame=1"});
  run = Fetch({"--output", "-"}, {.pipeInto = piped, .env = tmp});
  EXPECT_EQ(run.exitCode, 4) << run.Both();
  EXPECT_EQ(fs::file_size(piped), 0u);
  // After the cut-off, spool is empty again, so the partial copy is gone as well.
  EXPECT_EQ(FolderNames(spool.path()), std::vector<std::string>{});
}

TEST_F(FetchForScripts, SignalsEndWithTheShellsCodesAndLeaveNothing) {
  std::ofstream(Out("logs.zip")) << "the archive of last week";
  // Each signal gets a fresh simulator that prepares for 30 s. The signal is sent once a status
  // poll has been counted, which is during preparation. The exit code is 128 plus the signal, for
  // example 130 for SIGINT and 143 for SIGTERM.
  for (const int signal : {SIGINT, SIGTERM}) {
    StartSim({"--prepare-seconds", "30"});
    auto fetch = fetch_->Start({"--force", "--output", Out("logs.zip").string()});
    ASSERT_TRUE(fetch->started()) << fetch->error();
    // Stat is empty until the first status poll is counted, and atoi turns that into 0.
    ASSERT_TRUE(
        testwait::WaitUntil([&] { return std::atoi(Stat("status").c_str()) >= 1; }, std::chrono::seconds(30)))
        << fetch->Output();
    ASSERT_EQ(::kill(fetch->pid(), signal), 0);  // our own child, not yet reaped
    const auto run = fetch_->Finish(*fetch, std::chrono::seconds(10));
    EXPECT_EQ(run.exitCode, 128 + signal) << run.Both();
    EXPECT_TRUE(Contains(run.err, "The retrieval was cancelled; nothing was saved.")) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"logs.zip"});
    // Even with --force, the old file survives the cancel unchanged.
    EXPECT_EQ(ReadFile(Out("logs.zip")), "the archive of last week");
  }
}

TEST_F(FetchForScripts, DoubleDashEndsTheOptions) {
  StartSim();
  // A trailing "--" changes nothing, and the run succeeds as usual.
  auto run = Fetch({"--output", Out("logs.zip").string(), "--"});
  EXPECT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(run.out, Out("logs.zip").string() + "\n");
  // After "--", "--info" is no option: refused, and nothing is asked of the instrument.
  const std::string logins = Stat("login");
  // Taken after the snapshot above, so only a login by this refused run could change the count.
  run = Fetch({"--", "--info"});
  EXPECT_EQ(run.exitCode, 2) << run.Both();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Stat("login"), logins);
}

TEST_F(FetchForScripts, BadOptionValuesAreRefusedPlainlyBeforeAnythingIsSent) {
  StartSim();
  const std::string logins = Stat("login");
  const std::vector<std::vector<std::string>> cases = {
      {"--timeout", "1e300"},   {"--timeout", "inf"},
      {"--timeout", "0"},       {"--timeout", "abc"},
      {"--timeout", "-5"},      {"--timeout", std::string(300, '9')},
      {"--address", "0.0.0.0"}, {"--instrument", std::string(64, 'Q')},
  };
  for (const auto& args : cases) {
    const auto run = Fetch(args);
    // The value is cut to 12 characters, so failure messages stay short for the long cases.
    const std::string what = args[0] + " " + args[1].substr(0, 12);
    EXPECT_EQ(run.exitCode, 2) << what << ": " << run.Both();
    EXPECT_EQ(run.out, "") << what;
    // Under 300 bytes, so the message cannot echo the 300-digit value in full.
    EXPECT_LT(run.err.size(), 300u) << what << ": " << run.err;
    EXPECT_TRUE(Contains(run.err, args[0])) << what << ": " << run.err;
  }
  const auto timeout = Fetch({"--timeout", "1e300"});
  // 1e300 is beyond the upper bound, so the message names the limit of 86400.
  EXPECT_TRUE(Contains(timeout.err, "at most 86400")) << timeout.err;
  EXPECT_EQ(Stat("login"), logins) << "nothing reached the instrument";
}

// The settings name an address where the instrument no longer is: the trace shows the 12
// polls there, the search by name that finds it, and the login at the address found.
TEST_F(FetchForScripts, VerboseTracesAStaleAddressStepByStep) {
  std::string error;
  // This simulator is started without --register, so the settings written below by hand stay as
  // written. They name QX1 and the stale address that the expected trace polls.
  sim_ = testnet::StartSimulator(pair(),
                                 {"--address", "198.51.100.2", "--state", state_.path().string(), "--stats",
                                  StatsFile().string()},
                                 Env(), &error);
  ASSERT_NE(sim_, nullptr) << error;
  fs::create_directories(config_.path() / "Norvale");
  std::ofstream(config_.path() / "Norvale" / "Ardo.reg", std::ios::trunc)
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
         "\"strInstrumentName\"=\"QX1\"\r\n\"dwInstrumentIPAddress\"=dword:c6336409\r\n";
  // --info only connects and reports, and --verbose adds trace lines on stderr.
  const auto run = Fetch({"--verbose", "--info"});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(run.out.rfind("Connected to QX1 at 198.51.100.2", 0), 0u) << run.Both();
  // Each line only has to appear somewhere in stderr: the first and twelfth poll to the stale
  // address, the switch to the search by name, the UDP locate, and the login accepted at .2.
  for (const char* line :
       {"trace: connect: poll 1 of 12 to 198.51.100.9", "trace: connect: poll 12 of 12 to 198.51.100.9",
        "trace: connect: the polls to 198.51.100.9 ran out; search by name 1 of", "trace: udp locate",
        "to 198.51.100.2: accepted"}) {
    EXPECT_TRUE(Contains(run.err, line)) << line << "\n" << run.err;
  }
  // No 13th poll: polling the stale address stops after 12.
  EXPECT_FALSE(Contains(run.err, "poll 13 ")) << run.err;
  EXPECT_FALSE(Contains(run.out, "trace:")) << "the trace goes to stderr only";
  // Without --verbose the link says nothing.
  const auto quiet = Fetch({"--info"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.Both();
  EXPECT_FALSE(Contains(quiet.err, "trace:")) << quiet.err;
}

}  // namespace
