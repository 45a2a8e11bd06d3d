// What a tressel-fetch run tells people on stderr: the hints after a failure, one style
// after "tressel-fetch: ", the one line a run leaves where stderr is not a terminal (the
// nightly unit's journal), silence under --quiet when there is nothing new, and the usage
// object of a refused run under --json. The run is driven with a scripted session.
#include "cli/fetch_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/fetch_report.h"
#include "tests/support/files.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/fetch_run_fixture.h"
#include "tests/support/recorded_fetch_output.h"
#include "tests/support/scripted_session.h"
#include "tests/support/zip_builder.h"
#include "tool/words/byte_size.h"
#include "tool/words/outcome_words.h"

namespace {

namespace fs = std::filesystem;
using testsession::Delivers;
using testsession::Fails;
using tool::RetrievalResult;

// The lines as a terminal shows them: a progress line redrawn with "\r" and cleared is
// gone once the next line is written over it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only the text after the last carriage return is kept, as a terminal leaves it. For example,
    // "Progress 40%\rProgress 90%\rSaved." becomes "Saved.". A line ending in "\r" becomes an
    // empty string rather than being dropped. getline removes each "\n", and a last line without
    // one is still returned.
    const std::size_t redrawn = line.rfind('\r');
    lines.push_back(redrawn == std::string::npos ? line : line.substr(redrawn + 1));
  }
  return lines;
}

// The hints are compared as whole lines, so any change to their wording in the tool has to be made
// here too.
const std::string kCableHint =
    "tressel-fetch: hint: check the cable, and that this computer's wired adapter has an address (169.254.x.x on "
    "a direct cable)";
const std::string kListHint = "tressel-fetch: hint: tressel-fetch --list shows which instruments answer";
const std::string kVerboseHint =
    "tressel-fetch: hint: tressel-fetch --verbose shows each step of the connection";

using FetchRunMessages = testcli::FetchRunFixture;

// A refused connection gives the outcome sentence, then the error detail, then the three hints in
// this order. --info does not change the exit code of a failed start.
TEST_F(FetchRunMessages, CannotConnectIsFollowedByWhatToTryNext) {
  instrument_.AddStart(testsession::CannotConnect());
  output_.errTerminal = true;
  EXPECT_EQ(Run({"--info"}), tool::kExitCannotConnect);
  EXPECT_EQ(Lines(output_.err), (std::vector<std::string>{"Can't connect to instrument.",
                                                          "tressel-fetch: connect: Connection refused",
                                                          kCableHint, kListHint, kVerboseHint}));

  // Only the recorded stderr is cleared, so the second run's lines are compared without the first
  // run's.
  output_.err.clear();
  EXPECT_EQ(Run({"--verbose"}), tool::kExitCannotConnect);
  // Under --verbose the hint that points at --verbose is left out, and the other two hints stay.
  EXPECT_EQ(Lines(output_.err),
            (std::vector<std::string>{"Can't connect to instrument.",
                                      "tressel-fetch: connect: Connection refused", kCableHint, kListHint}))
      << "a run that traces already shows each step";
}

// For a limit of 600 s the hint writes "10 min" and suggests 1200, twice the limit that was given.
TEST_F(FetchRunMessages, ATimedOutPreparationNamesTheLimitAndALargerOne) {
  instrument_.AddRetrieval(Fails(RetrievalResult::kPreparationTimedOut));
  output_.errTerminal = true;
  EXPECT_EQ(Run({"--timeout", "600", "--output", Folder()}), tool::kExitFailed);
  const auto lines = Lines(output_.err);
  // Guards the index lines.size() - 2, which would wrap around if fewer than two lines came out.
  ASSERT_GE(lines.size(), 2u) << output_.err;
  EXPECT_EQ(lines[lines.size() - 2],
            "The instrument was still preparing the log archive when the time limit passed.");
  EXPECT_EQ(
      lines.back(),
      "tressel-fetch: hint: the limit was --timeout 600 (10 min); give the instrument longer with a larger one, "
      "such as --timeout 1200");
}

// After "tressel-fetch: " every line is lower case without a final period; an outcome
// sentence stands on its own line as the sentence it is.
TEST_F(FetchRunMessages, EveryLineAfterTheProgramsNameIsInOneStyle) {
  // what labels each failure message, and args are the command line before the fix-ups in the
  // loop. step is nullopt where the run ends before any retrieval: a failed start, --info, or a
  // refused final name.
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    tool::SessionStart start;
    std::optional<testsession::Step> step;
  } cases[] = {
      {"cannot connect", {}, testsession::CannotConnect(), std::nullopt},
      {"too old",
       {},
       [] {
         // Each lambda changes one field of a ready start and is called at once, so the array
         // holds the finished value.
         auto s = testsession::ReadyStart();
         s.fatal = tool::SessionStart::kTooOld;
         return s;
       }(),
       std::nullopt},
      {"a warning",
       {"--info"},
       [] {
         auto s = testsession::ReadyStart();
         s.warnings = {"The address could not be stored."};
         return s;
       }(),
       std::nullopt},
      {"timed out",
       {"--timeout", "1.5"},
       testsession::ReadyStart(),
       Fails(RetrievalResult::kPreparationTimedOut)},
      {"cut off", {}, testsession::ReadyStart(), Fails(RetrievalResult::kCutOff, true, 1000)},
      {"write failed to stdout",
       {"--output", "-"},
       testsession::ReadyStart(),
       Fails(RetrievalResult::kWriteFailed)},
      {"the final name exists", {"--output", "existing.zip"}, testsession::ReadyStart(), std::nullopt},
  };
  // Creates the file that the "the final name exists" case needs, so that run is refused.
  std::ofstream(In("existing.zip")) << "kept";
  for (const Case& c : cases) {
    // Fresh instrument and output objects for each case keep queued steps and recorded text from
    // spilling into the next case.
    instrument_ = testsession::ScriptedInstrument();
    instrument_.AddStart(c.start);
    if (c.step) instrument_.AddRetrieval(*c.step);
    output_ = testcli::RecordedOutput();
    output_.errTerminal = true;
    std::vector<std::string> args = c.args;
    // Cases with no args, and the "--timeout" case, get the fixture's folder as output. For
    // example, {"--timeout", "1.5"} becomes {"--timeout", "1.5", "--output", Folder()}. The --info
    // and --output cases keep their own arguments.
    if (args.empty() || args[0] == "--timeout") args.insert(args.end(), {"--output", Folder()});
    // Only {"--output", "existing.zip"} matches here; {"--output", "-"} also has two entries but a
    // different second one. The bare name is swapped for the full path of the file created above.
    if (args.size() == 2 && args[1] == "existing.zip") args[1] = In("existing.zip").string();
    // The exit code is not checked; this test looks only at the style of each stderr line.
    Run(args);
    const auto lines = Lines(output_.err);
    EXPECT_FALSE(lines.empty()) << c.what;
    for (const std::string& line : lines) {
      const std::string prefix = "tressel-fetch: ";
      // rfind(prefix, 0) == 0 tests whether the line starts with the prefix. A prefixed line
      // passes only if GnuStyle leaves its rest unchanged.
      if (line.rfind(prefix, 0) == 0) {
        const std::string rest = line.substr(prefix.size());
        EXPECT_EQ(rest, cli::GnuStyle(rest)) << c.what << ": " << line;
      } else if (line.rfind("Connected to ", 0) != 0) {
        EXPECT_EQ(line.back(), '.') << c.what << ": an outcome sentence: " << line;
      }
    }
  }
}

// The nightly unit's journal: stderr is no terminal there, and each run leaves one line
// that names the instrument first.
TEST_F(FetchRunMessages, WhereStderrIsNoTerminalARunLeavesOneLineNamingTheInstrument) {
  const testzip::Bytes archive = testretrieval::GoodArchive();
  instrument_.AddRetrieval(Delivers(archive));
  // Without errTerminal the recorded stderr is treated as no terminal, so the whole stderr must be
  // exactly the one journal line.
  ASSERT_EQ(Run({"--output", Folder()}), tool::kExitSaved) << output_.err;
  const fs::path saved = In("QX1-20260102-030405.zip");
  // The expected path is the Folder() string joined directly to the default file name, matching
  // what was passed to --output.
  EXPECT_EQ(output_.err, "QX1: saved 3 log files (" + tool::HumanBytes(archive.size()) + ") to " + Folder() +
                             saved.filename().string() + "\n");
  EXPECT_EQ(output_.out, Folder() + saved.filename().string() + "\n") << "the path for scripts stays on stdout";
  // Removes the saved file so the later runs in this test start from an emptied folder.
  fs::remove(saved);

  output_ = testcli::RecordedOutput();
  // An archive with no entries under --skip-empty still exits as saved. The journal line says
  // "nothing new", and nothing goes to stdout.
  instrument_.AddRetrieval(Delivers(testzip::Archive({})));
  ASSERT_EQ(Run({"--skip-empty", "--output", Folder()}), tool::kExitSaved) << output_.err;
  EXPECT_EQ(output_.err, "QX1: nothing new\n");
  EXPECT_EQ(output_.out, "");

  output_ = testcli::RecordedOutput();
  // A cut-off after 2048 bytes must read "2.0 kB" in the line. Only the start is compared, because
  // the sentence goes on.
  instrument_.AddRetrieval(Fails(RetrievalResult::kCutOff, true, 2048));
  ASSERT_EQ(Run({"--output", Folder()}), tool::kExitFailed);
  const auto lines = Lines(output_.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("QX1: The download was cut off after 2.0 kB", 0), 0u) << output_.err;

  // On a terminal: the connection line, then the outcome's sentence.
  output_ = testcli::RecordedOutput();
  // With a terminal the same empty run gives two lines. There is no instrument-name prefix, and
  // the outcome is a full sentence.
  output_.errTerminal = true;
  instrument_.AddRetrieval(Delivers(testzip::Archive({})));
  ASSERT_EQ(Run({"--skip-empty", "--output", Folder()}), tool::kExitSaved);
  EXPECT_EQ(Lines(output_.err),
            (std::vector<std::string>{"Connected to QX1 at 198.51.100.2",
                                      "Nothing new: the archive holds no log file, so it was "
                                      "not kept."}));
}

TEST_F(FetchRunMessages, UnderQuietANightWithNothingNewLeavesNothing) {
  // Both the journal case and the terminal case must stay silent on both streams under --quiet.
  for (const bool terminal : {false, true}) {
    output_ = testcli::RecordedOutput();
    output_.errTerminal = terminal;
    instrument_.AddRetrieval(Delivers(testzip::Archive({})));
    EXPECT_EQ(Run({"--quiet", "--skip-empty", "--output", Folder()}), tool::kExitSaved);
    EXPECT_EQ(output_.err, "") << terminal;
    EXPECT_EQ(output_.out, "") << terminal;
  }
  // After both runs the fixture's folder is still empty, so no empty archive was kept by either
  // run.
  EXPECT_TRUE(testfiles::FolderNames(dir_.path()).empty());
}

// A script that asked for JSON gets one object also when the run is refused because the
// final name exists.
TEST_F(FetchRunMessages, AnExistingFinalNameUnderJsonIsAUsageObject) {
  // The existing file makes the final name taken, so the run is refused before any session starts.
  std::ofstream(In("logs.zip")) << "kept";
  EXPECT_EQ(Run({"--json", "--output", In("logs.zip").string()}), tool::kExitUsage);
  // stdout must hold exactly one JSON object, otherwise parse throws and the test fails.
  const auto json = nlohmann::json::parse(output_.out);
  EXPECT_EQ(json.at("outcome").at("word"), "usage");
  EXPECT_EQ(json.at("outcome").at("exit_code"), 2);
  EXPECT_EQ(json.at("outcome").at("sentence"),
            In("logs.zip").string() + " already exists; use --force to replace it");
  // stderr carries the same sentence as the JSON, after the program's prefix.
  EXPECT_EQ(output_.err,
            "tressel-fetch: " + In("logs.zip").string() + " already exists; use --force to replace it\n");
  EXPECT_EQ(instrument_.starts, 0) << "nothing was asked of the instrument";
}

TEST_F(FetchRunMessages, AFailingSpoolForStdoutNamesTmpdir) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test body, so the lines after it never run on Windows.
  GTEST_SKIP() << "Windows takes its temporary folder from TMP and TEMP";
#endif
  // TMPDIR points at a path inside the test folder that was never created, so spooling the archive
  // for stdout cannot start.
  const std::string missing = (dir_.path() / "no-such-folder").string();
  testnet::ScopedEnv tmpdir("TMPDIR", missing);
  output_.errTerminal = true;
  instrument_.AddRetrieval(Delivers(testretrieval::GoodArchive()));
  EXPECT_EQ(Run({"--output", "-"}), tool::kExitFailed);
  const auto lines = Lines(output_.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "tressel-fetch: hint: --output - checks the archive in a private folder in TMPDIR (here " +
                missing +
                ", which is no usable folder) before it writes it to stdout; when that folder lacks "
                "room or may not be written, set TMPDIR to another")
      << output_.err;
  // The archive is not partly written; the stdout stream stays empty when the spool fails.
  EXPECT_EQ(output_.stream.bytes, "") << "the reader gets nothing";
}

}  // namespace
