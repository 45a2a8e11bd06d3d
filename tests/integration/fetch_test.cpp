// tressel-fetch in the host namespace against ardo-sim in the instrument namespace, on an
// ordinary network with the address in the settings file: what a script or a service
// laptop sees — the exit codes, the messages, and the files left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "link/tcp_instrument_interface.h"
#include "platform/tick.h"
#include "tests/support/fetch_program.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"
#include "tool/log_retrieval.h"
#include "tool/words/outcome_words.h"

namespace {

namespace fs = std::filesystem;
using testfiles::FolderNames;
using testfiles::ReadFile;

using testfiles::EntriesIn;

// Returns the key/value map by value; a key that is absent reads as an empty string through
// operator[].
std::map<std::string, std::string> Stats(const fs::path& file) { return testfiles::ReadKeyValues(file); }

class Fetch : public testfetch::FetchFixture {
 protected:
  // The simulator with sample logs, registered in our private settings, as the
  // instrument's other software would have done.
  void StartSim(std::vector<std::string> extra = {}) {
    // --register writes the address into the fixture's private settings, so runs find the
    // instrument without --address. --stats makes the simulator record each request in
    // StatsFile().
    std::vector<std::string> args = {
        "--register",        "--address", "198.51.100.2",      "--state", (state_.path()).string(),
        "--sample-logs",     "3",         "--prepare-seconds", "0",       "--stats",
        StatsFile().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    StartSimWith(args);
  }

  // Returns even a run that did not end in time, so the caller's own checks still print its stdout
  // and stderr. A run that never started arrives with no exit code and the start error in err.
  testfetch::Run Run(const std::vector<std::string>& args) {
    const testfetch::Run run = (*fetch_)(args);
    EXPECT_TRUE(run.exitCode.has_value()) << "it did not end in time: " << run.Both();
    return run;
  }
};

TEST_F(Fetch, InfoPrintsTheConnectionLine) {
  StartSim({"--software-version", "4.110.2", "--console-version", "1.5"});
  const auto run = Run({"--info"});
  EXPECT_EQ(run.exitCode, 0) << run.Both();
  // A console version of "1.5" is shown as "v1.05", after two spaces.
  EXPECT_NE(run.out.find("Connected to QX1 at 198.51.100.2 - [v4.110.2  v1.05]\n"), std::string::npos)
      << run.Both();
}

TEST_F(Fetch, SavesTheArchiveAndASecondRunGetsOnlyNewLogs) {
  StartSim();
  // The ".txt" extension is replaced, so the archive lands as first.zip.
  auto run = Run({"--output", Out("first.txt").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"first.zip"}) << "'.txt' is saved as '.zip'";
  EXPECT_EQ(EntriesIn(Out("first.zip")), 3);
  // Not a terminal: the one line of a journal, the instrument's name first.
  EXPECT_NE(run.err.find("QX1: saved 3 log files"), std::string::npos) << run.Both();
  // Flag 0 on the prepare request: only logs not yet uploaded are asked for.
  EXPECT_EQ(Stats(StatsFile())["last_prepare_flag"], "0");

  run = Run({"--output", Out("second").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  // A zip is still written, holding no entries.
  EXPECT_EQ(EntriesIn(Out("second.zip")), 0) << "every log was uploaded by the first run";

  // --include-previous sends flag 1, so the three logs uploaded earlier come back.
  run = Run({"--include-previous", "--output", Out("third.zip").string()});
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(EntriesIn(Out("third.zip")), 3);
  EXPECT_EQ(Stats(StatsFile())["last_prepare_flag"], "1");
}

TEST_F(Fetch, PollsHalfASecondApartWhileTheInstrumentPrepares) {
  // The instrument answers three polls as still preparing and the fourth as ready. Four polls at
  // 500 ms apart make at least 2000 ms.
  StartSim({"--prepare-polls", "3"});
  const auto start = platform::TickCount();
  const auto run = Run({"--quiet", "--output", Out("logs.zip").string()});
  const auto elapsed = platform::ElapsedMs(start, platform::TickCount());
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(Stats(StatsFile())["status"], "4");
  EXPECT_GE(elapsed, 2000u) << "four polls, each after a 500 ms pause";
  // Under --quiet, stdout carries only the result path.
  EXPECT_EQ(run.out, Out("logs.zip").string() + "\n") << "--quiet prints nothing on success but the result";
  EXPECT_EQ(run.err, "") << "--quiet prints nothing on success but the result";
}

TEST_F(Fetch, TheVersionGate) {
  struct Case {
    const char* version;
    int exitCode;
  } cases[] = {{"4.107.8", 0}, {"4.108.5", 3}, {"4.110", 3}};
  for (const auto& c : cases) {
    StartSim({"--software-version", c.version});
    const auto run = Run({"--info"});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.version << ": " << run.Both();
    if (c.exitCode == 3) {
      EXPECT_NE(run.err.find("Instrument Software is too old to support Log File Upload."), std::string::npos);
    }
    // The simulator is stopped before the next case starts another one at the same address.
    sim_.reset();
  }
}

TEST_F(Fetch, NoInstrumentIsExitOne) {
  // The settings name an address where nothing answers, and no instrument answers the
  // search by name either.
  fs::create_directories(config_.path() / "Norvale");
  // A settings file in registry-export form, with CRLF line endings. Its dword is c6336402, the
  // address the simulator usually takes, but no simulator is started in this test.
  std::ofstream(config_.path() / "Norvale" / "Ardo.reg")
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
         "\"strInstrumentName\"=\"QX1\"\r\n\"dwInstrumentIPAddress\"=dword:c6336402\r\n";
  const auto run = Run({"--info"});
  EXPECT_EQ(run.exitCode, 1) << run.Both();
  EXPECT_NE(run.err.find("Can't connect to instrument."), std::string::npos) << run.Both();
}

TEST_F(Fetch, EveryFaultIsExitFourWithNothingLeftAndTheOldFileUnchanged) {
  // Seven faults, each run against a fresh simulator with a 64K archive.
  const std::vector<std::vector<std::string>> faults = {
      {"--fault", "drop-after-frame=1"}, {"--fault", "stall-after-frame=1"}, {"--fault", "wrong-index-at=2"},
      {"--fault", "host-bit-at=1"},      {"--fault", "status-error=5"},      {"--fault", "prepare-refused=3"},
      {"--fault", "no-reply-to=19"},
  };
  for (const auto& fault : faults) {
    auto args = fault;
    args.insert(args.end(), {"--archive-bytes", "64K"});
    StartSim(args);
    // The file existing before the run; --force allows replacing it, but a failed download must
    // leave its contents and no other file.
    std::ofstream(Out("logs.zip"), std::ios::trunc) << "the archive of last week";
    const auto run = Run({"--force", "--output", Out("logs.zip").string()});
    EXPECT_EQ(run.exitCode, 4) << fault[1] << ": " << run.Both();
    EXPECT_EQ(ReadFile(Out("logs.zip")), "the archive of last week") << fault[1];
    EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"logs.zip"}) << fault[1];
    // The failure message begins with the instrument's name.
    EXPECT_NE(run.err.find("QX1: The "), std::string::npos) << run.Both();
    sim_.reset();
  }
}

TEST_F(Fetch, AnExistingNameIsRefusedWithoutForce) {
  StartSim();
  std::ofstream(Out("logs.zip")) << "keep me";
  // logs.txt maps to logs.zip, which already exists, so the run is refused with exit 2.
  auto run = Run({"--output", Out("logs.txt").string()});
  EXPECT_EQ(run.exitCode, 2) << run.Both();
  EXPECT_EQ(ReadFile(Out("logs.zip")), "keep me");
  EXPECT_NE(run.err.find("already exists"), std::string::npos);
  run = Run({"--force", "--output", Out("logs.txt").string()});
  EXPECT_EQ(run.exitCode, 0) << run.Both();
  EXPECT_EQ(EntriesIn(Out("logs.zip")), 3);
}

TEST_F(Fetch, AFolderThatCannotBeWrittenIsExitFourWithTheReason) {
  StartSim();
  // A plain file stands where the folder should be, so creating the target fails with "Not a
  // directory".
  std::ofstream(Out("not-a-folder")) << "x";
  const auto run = Run({"--output", Out("not-a-folder/logs.zip").string()});
  EXPECT_EQ(run.exitCode, 4) << run.Both();
  EXPECT_NE(run.err.find("Not a directory"), std::string::npos) << run.Both();
  // The target is checked before the instrument is asked to prepare.
  EXPECT_EQ(Stats(StatsFile())["prepare"], "0") << "nothing is asked of the instrument";
}

TEST_F(Fetch, ADamagedArchiveIsKeptButReportedAsExitFive) {
  // The archive is kept in full (20000 bytes) but reported as damaged with exit 5.
  StartSim({"--archive-bytes", "20000"});
  const auto run = Run({"--output", Out("logs.zip").string()});
  EXPECT_EQ(run.exitCode, 5) << run.Both();
  EXPECT_EQ(fs::file_size(Out("logs.zip")), 20000u);
  EXPECT_NE(run.err.find("damaged"), std::string::npos) << run.Both();
}

TEST_F(Fetch, WithoutOutputTheNameIsTheInstrumentAndTheTime) {
  // Each '/' becomes '_', giving "QX_.._1-" followed by the time.
  StartSim({"--name", "QX/../1"});  // not a path: the name is made safe
  const fs::path previous = fs::current_path();
  // Without --output, the archive is saved in the working directory. That directory is restored
  // right after the run, before any assertion can return early.
  fs::current_path(out_.path());
  const auto run = Run({"--quiet"});
  fs::current_path(previous);
  ASSERT_EQ(run.exitCode, 0) << run.Both();
  const auto names = FolderNames(out_.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("QX_.._1-", 0), 0u) << names[0];
  // The length matches a name ending in an eight-digit date, a dash, six time digits and ".zip".
  EXPECT_EQ(names[0].size(), std::string("QX_.._1-20261216-101010.zip").size()) << names[0];
}

TEST_F(Fetch, ACancelFromAnotherThreadMidDownloadLeavesNothing) {
  // An archive of 400M keeps the download running long enough for the cancel to land mid-transfer.
  StartSim({"--archive-bytes", "400M"});
  // Sets XDG_CONFIG_HOME in this process, so the library's link reads the settings the simulator
  // registered.
  testnet::ScopedEnv config("XDG_CONFIG_HOME", config_.path().string());
  {
    ilink::CTCPInstrumentInterface link;
    ASSERT_EQ(link.Connect(1), 0) << link.lastConnectError();
    tool::CancelToken cancel;
    std::atomic<bool> started{false};
    tool::RetrievalOptions options;
    options.target = Out("logs.zip");
    options.cancel = &cancel;
    options.progress = [&](const tool::RetrievalProgress& p) {
      // Past 256 KiB received, the canceller thread, waiting up to 30 s for started, calls Cancel.
      if (p.bytes > 256 * 1024) started = true;
    };
    std::thread canceller([&] {
      testwait::WaitUntil([&] { return started.load(); }, std::chrono::seconds(30));
      cancel.Cancel();
    });
    const auto outcome = tool::RetrieveLogArchive(link, options);
    // The canceller is joined before the checks, so it no longer touches cancel or started.
    canceller.join();
    EXPECT_EQ(outcome.result, tool::RetrievalResult::kCancelled) << tool::DescribeOutcome(outcome);
    // Between 256 KiB and the full 400 MiB: the cancel stopped a download that was under way.
    EXPECT_GT(outcome.bytes, 256u * 1024);
    EXPECT_LT(outcome.bytes, 400u * 1024 * 1024);
  }
  // Checked after the link's scope has closed: no partial archive is left in the folder.
  EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{});
}

}  // namespace
