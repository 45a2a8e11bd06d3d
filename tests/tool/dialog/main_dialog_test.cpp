#include "tool/dialog/main_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/tick.h"
#include "tool/words/output_name.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/recorded_view.h"
#include "tests/support/scripted_link.h"
#include "tests/support/scripted_session.h"
#include "tests/support/wait_until.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using testdialog::RecordedView;
using tool::CTresselDlg;
using tool::RetrievalResult;

tool::SessionStart Ready() {
  tool::SessionStart s;
  s.fatal = tool::SessionStart::kReady;
  s.software = {4, 110, 2};
  s.console = {1, 5};
  s.connectionText = "Connected to QX1 at 198.51.100.2 - [v4.110.2  v1.05]";
  return s;
}

// What a retrieval reports while it runs, before it ends.
constexpr tool::RetrievalProgress kReport{tool::RetrievalProgress::Phase::kDownloading, 0, 1, 2'500'000};

// A retrieval that reports kReport and ends as `outcome` (a saved one as a file at the
// target).
testsession::Step Returns(tool::RetrievalOutcome outcome) {
  return testsession::Ends(std::move(outcome), kReport);
}
// A long retrieval that reports kReport and ends when the dialog cancels it.
testsession::Step Long(tool::RetrievalProgress report = kReport) {
  return testsession::RunsUntilCancelled(report);
}

tool::RetrievalOutcome Saved(bool intact, std::uint64_t entries = 3, std::uint64_t bytes = 6200) {
  tool::RetrievalOutcome o;
  o.result = RetrievalResult::kSaved;
  o.bytes = bytes;
  o.check.intact = intact;
  o.check.entries = entries;
  o.check.problem = "entry a.log is damaged (CRC error)";
  return o;
}

class Dialog : public ::testing::Test {
 protected:
  CTresselDlg& Make(tool::SessionStart start) {
    instrument_.AddStart(std::move(start));
    tool::DialogSystem system;
    system.documentsFolder = [this] { return documents_; };
    system.localDateTime = [] { return std::string("20261217-150212"); };
    dialog_ = std::make_unique<CTresselDlg>(view_, instrument_.MakeSession(), system);
    return *dialog_;
  }
  // Ticks the timer until the retrieval has ended (bounded).
  void TickUntilDone() {
    ASSERT_TRUE(testwait::WaitUntil([&] {
      dialog_->OnTimer(tool::kRetrievalTimerId);
      return !dialog_->retrieving();
    }));
  }

  testnet::TempDir dir_;
  fs::path documents_ = "/home/user/Documents";
  RecordedView view_;
  // Scripted by each test; its record is read once the retrieval has ended, or through
  // its locking accessors while the worker may still be in it.
  testsession::ScriptedInstrument instrument_;
  std::unique_ptr<CTresselDlg> dialog_;
};

// The two sentences stay as they are; why is in the details: what the connection
// attempts found, or both versions and what log file upload needs.
TEST_F(Dialog, StartUpFailuresShowOneMessageWithItsReasonAndNeverTheDialog) {
  const std::string needs =
      "log file upload needs v4.107.8 or a later 4.107, v4.109.3 or a later 4.109, or v4.110.0 and later.";
  struct Case {
    tool::SessionStart::Fatal fatal;
    const char* detail;
    tool::SoftwareVersion software;
    const char* message;
    std::string details;
  } cases[] = {
      {tool::SessionStart::kCannotConnect,
       "no wired adapter with an IPv4 address; the settings' address 198.51.100.2 did not answer, and no "
       "instrument \"QX1\" answered the search",
       {},
       "Can't connect to instrument.",
       "No wired adapter with an IPv4 address; the settings' address 198.51.100.2 did not answer, and no "
       "instrument \"QX1\" answered the search."},
      {tool::SessionStart::kCannotConnect, "", {}, "Can't connect to instrument.", ""},
      {tool::SessionStart::kTooOld,
       "",
       {4, 108, 5},
       "Instrument Software is too old to support Log File Upload.",
       "The instrument runs software v4.108.5 (console v1.05); " + needs},
      {tool::SessionStart::kTooOld,
       "",
       {0, 0, 0},
       "Instrument Software is too old to support Log File Upload.",
       "The instrument did not tell its software version (console v1.05); " + needs},
  };
  for (const auto& c : cases) {
    RecordedView view;
    testsession::ScriptedInstrument instrument;
    tool::SessionStart start = Ready();
    start.fatal = c.fatal;
    start.detail = c.detail;
    start.software = c.software;
    instrument.AddStart(start);
    {
      CTresselDlg dialog(view, instrument.MakeSession());
      EXPECT_FALSE(dialog.OnInitDialog());
      EXPECT_FALSE(dialog.mayShow());
      EXPECT_EQ(dialog.fatalCode(), static_cast<int>(c.fatal));
    }
    EXPECT_EQ(view.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(view.details, std::vector<std::string>{c.details});
    EXPECT_EQ(view.quit, static_cast<int>(c.fatal));
    EXPECT_TRUE(view.title.empty());
    EXPECT_EQ(instrument.CloseCalls(), 1) << "the link is destroyed also after a failed start";
  }
}

TEST_F(Dialog, ReadyStateTexts) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  EXPECT_TRUE(dialog.mayShow());
  EXPECT_EQ(view_.title, "Kelvane");
  EXPECT_EQ(view_.texts[tool::kItemGetLogFiles], "Get Log Files");
  EXPECT_EQ(view_.texts[tool::kItemConnectionLine], "Connected to QX1 at 198.51.100.2 - [v4.110.2  v1.05]");
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], "Connected");
  EXPECT_TRUE(view_.messages.empty());
  EXPECT_EQ(dialog.softwareVersion().minor, 110);
}

// A start that connected but could not do everything says so where "Connected" stands.
TEST_F(Dialog, WarningsOfTheStartTakeThePlaceOfConnected) {
  tool::SessionStart start = Ready();
  start.warnings = {"the instrument's address 198.51.100.2 could not be stored", "and one more"};
  auto& dialog = Make(start);
  ASSERT_TRUE(dialog.OnInitDialog());
  EXPECT_EQ(view_.texts[tool::kItemStatusLine],
            "Connected, but the instrument's address 198.51.100.2 could not be stored; and one more");
  EXPECT_TRUE(view_.messages.empty()) << "a warning is no start-up failure";
}

// "Done" first, then what was saved; "Done" only for a whole archive that checks out;
// a failure in the command line's words with its reason.
TEST_F(Dialog, TheStatusLineSaysWhatTheRetrievalSaved) {
  const auto beside = [] {
    tool::RetrievalOutcome o = Saved(true, 1, 812);
    o.keptBeside = true;
    return o;
  };
  const auto failed = [](RetrievalResult result, const char* reason) {
    tool::RetrievalOutcome o;
    o.result = result;
    o.instrumentStatus = 1;
    o.reason = reason;
    return o;
  };
  struct Case {
    tool::RetrievalOutcome outcome;
    const char* typed;
    std::string status;
  } cases[] = {
      {Saved(true, 5, 6200), "QX1-20261217-150212.zip",
       "Done - 5 log files (6.2 kB) saved as QX1-20261217-150212.zip"},
      {Saved(true, 1, 812), "logs.txt", "Done - 1 log file (812 bytes) saved as logs.zip"},
      {Saved(true, 0, 22), "logs.zip", "Done - no new log files (the archive is empty)"},
      {beside(), "taken.zip",
       "Done - 1 log file (812 bytes) saved as taken-1.zip; taken.zip appeared during the retrieval and was left as "
       "it was"},
      {Saved(false), "logs.zip", "Saved, but the archive is damaged: entry a.log is damaged (CRC error)"},
      {failed(RetrievalResult::kPrepareRefused, ""), "logs.zip",
       "The instrument refused to prepare the log archive (status 1)."},
      {failed(RetrievalResult::kNoAnswer, "connect: no answer from 198.51.100.2"), "logs.zip",
       "The instrument stopped answering: connect: no answer from 198.51.100.2."},
  };
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  for (auto& c : cases) {
    tool::RetrievalOutcome outcome = c.outcome;
    if (c.outcome.keptBeside) outcome.path = dir_.path() / "taken-1.zip";
    instrument_.AddRetrieval(Returns(outcome));
    view_.answer = dir_.path() / c.typed;
    dialog.OnGetLogFiles();
    ASSERT_TRUE(dialog.retrieving());
    EXPECT_EQ(view_.enabled[tool::kItemGetLogFiles], false);
    EXPECT_EQ(view_.enabled[tool::kItemOpenFolder], false);
    EXPECT_EQ(view_.visible[tool::kItemProgress], true);
    EXPECT_EQ(view_.timers[tool::kRetrievalTimerId], 1000u);
    EXPECT_EQ(view_.busy, true) << "the bar shows activity, not a position";
    TickUntilDone();
    EXPECT_EQ(view_.texts[tool::kItemStatusLine], c.status);
    EXPECT_EQ(view_.visible[tool::kItemProgress], false);
    EXPECT_EQ(view_.busy, false);
    EXPECT_EQ(view_.enabled[tool::kItemGetLogFiles], true);
    EXPECT_EQ(view_.enabled[tool::kItemOpenFolder], true);
    EXPECT_EQ(view_.timers.count(tool::kRetrievalTimerId), 0u);
    EXPECT_EQ(instrument_.LastRetrieval().target, tool::ArchivePathFor(dir_.path() / c.typed));
  }
  EXPECT_EQ(instrument_.RetrievalCount(), std::size(cases));
}

// The instrument never says how large the archive is, so the bar claims no fraction: it
// stays an activity indicator on every tick, however long the retrieval takes, and the
// status line counts what is known, the seconds of preparation and then the bytes.
TEST_F(Dialog, TheBarShowsActivityAndTheStatusLineCountsWhatIsKnown) {
  using Phase = tool::RetrievalProgress::Phase;
  struct Case {
    tool::RetrievalProgress report;
    const char* status;
  } cases[] = {
      {{Phase::kPreparing, 12'300, 24, 0}, "Retrieving Log Files - preparing, 12 s"},
      {{Phase::kPreparing, 400, 0, 0}, "Retrieving Log Files - preparing, 0 s"},
      {{Phase::kDownloading, 52'000, 104, 2'500}, "Retrieving Log Files - 2.5 kB received"},
      {{Phase::kDownloading, 52'000, 104, 30'500'000}, "Retrieving Log Files - 30.5 MB received"},
  };
  for (const Case& c : cases) {
    RecordedView view;
    testsession::ScriptedInstrument instrument;
    instrument.AddStart(Ready());
    instrument.AddRetrieval(Long(c.report));
    CTresselDlg dialog(view, instrument.MakeSession());
    ASSERT_TRUE(dialog.OnInitDialog());
    view.answer = dir_.path() / "logs.zip";
    dialog.OnGetLogFiles();
    EXPECT_EQ(view.texts[tool::kItemStatusLine], "Retrieving Log Files");
    testwait::WaitUntil([&] {
      dialog.OnTimer(tool::kRetrievalTimerId);
      return view.texts[tool::kItemStatusLine] == c.status;
    });
    EXPECT_EQ(view.texts[tool::kItemStatusLine], c.status);
    // A minute of ticks later the bar still claims nothing, and the timer keeps its period.
    for (int i = 0; i < 60; ++i) dialog.OnTimer(tool::kRetrievalTimerId);
    EXPECT_EQ(view.busy, true) << c.status;
    EXPECT_EQ(view.visible[tool::kItemProgress], true);
    EXPECT_EQ(view.timers[tool::kRetrievalTimerId], 1000u);
    dialog.OnTimer(4711);  // other timers are not ours
    EXPECT_EQ(view.texts[tool::kItemStatusLine], c.status);
    dialog.OnDestroy();
  }
}

TEST_F(Dialog, TheCheckBoxChoosesThePreviouslyUploadedLogs) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  instrument_.AddRetrieval(Returns(Saved(true)));
  instrument_.AddRetrieval(Returns(Saved(true)));
  view_.answer = dir_.path() / "a.zip";
  view_.checked.insert(tool::kItemIncludePrevious);
  dialog.OnGetLogFiles();
  TickUntilDone();
  EXPECT_TRUE(instrument_.LastRetrieval().includePrevious);
  view_.checked.clear();
  dialog.OnGetLogFiles();
  TickUntilDone();
  EXPECT_FALSE(instrument_.LastRetrieval().includePrevious);
}

TEST_F(Dialog, CancellingThePromptChangesNothing) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  view_.answer.reset();
  dialog.OnGetLogFiles();
  EXPECT_FALSE(dialog.retrieving());
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], "Connected");
  EXPECT_EQ(instrument_.RetrievalCount(), 0u);
}

TEST_F(Dialog, ReplacingAnotherExtensionAsksBeforeOverwritingTheZip) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  std::ofstream(dir_.path() / "logs.zip") << "keep";
  view_.answer = dir_.path() / "logs.txt";
  view_.replaceAnswer = false;
  dialog.OnGetLogFiles();
  EXPECT_EQ(view_.replaceAsked, std::vector<fs::path>{dir_.path() / "logs.zip"});
  EXPECT_FALSE(dialog.retrieving());
  EXPECT_EQ(instrument_.RetrievalCount(), 0u);
  // The name as typed was asked about by the prompt itself: no second question.
  view_.replaceAsked.clear();
  view_.answer = dir_.path() / "logs.zip";
  instrument_.AddRetrieval(Returns(Saved(true)));
  dialog.OnGetLogFiles();
  TickUntilDone();
  EXPECT_TRUE(view_.replaceAsked.empty());
  EXPECT_EQ(instrument_.RetrievalCount(), 1u);
}

TEST_F(Dialog, ClosingDuringARetrievalCancelsItAndOnlyThenDestroysTheLink) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  instrument_.AddRetrieval(Long());
  view_.answer = dir_.path() / "logs.zip";
  dialog.OnGetLogFiles();
  testwait::WaitUntil([&] { return instrument_.RetrievalCount() > 0; });
  const auto start = platform::TickCount();
  dialog.OnDestroy();
  EXPECT_LT(platform::ElapsedMs(start, platform::TickCount()), 1000u);
  EXPECT_EQ(instrument_.CloseCalls(), 1);
  EXPECT_EQ(instrument_.ClosesDuringRetrieval(), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "logs.zip"));
}

TEST_F(Dialog, OpenContainingFolderOpensTheSavedFilesFolder) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  instrument_.AddRetrieval(Returns(Saved(true)));
  view_.answer = dir_.path() / "sub.txt";
  dialog.OnGetLogFiles();
  TickUntilDone();
  dialog.OnOpenContainingFolder();
  EXPECT_EQ(view_.opened, std::vector<fs::path>{dir_.path()});
}

TEST_F(Dialog, AFileIsReplacedOnlyWhenTheUserSaidYesToReplacingIt) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  // No file of that name: nobody was asked, so a file that appears meanwhile stays.
  instrument_.AddRetrieval(Returns(Saved(true)));
  view_.answer = dir_.path() / "logs.zip";
  dialog.OnGetLogFiles();
  TickUntilDone();
  EXPECT_FALSE(instrument_.LastRetrieval().replaceAllowed);
  // The file exists: the prompt asked about it (or, for another extension, the dialog did).
  for (const char* typed : {"logs.zip", "logs.txt"}) {
    instrument_.AddRetrieval(Returns(Saved(true)));
    view_.answer = dir_.path() / typed;
    dialog.OnGetLogFiles();
    TickUntilDone();
    EXPECT_TRUE(instrument_.LastRetrieval().replaceAllowed) << typed;
  }
}

// The check box was read when the retrieval started: like the buttons it cannot be
// changed until the retrieval has ended.
TEST_F(Dialog, TheCheckBoxIsDisabledWhileARetrievalRuns) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  instrument_.AddRetrieval(Long());
  view_.checked.insert(tool::kItemIncludePrevious);
  view_.answer = dir_.path() / "logs.zip";
  dialog.OnGetLogFiles();
  ASSERT_TRUE(dialog.retrieving());
  EXPECT_EQ(view_.enabled[tool::kItemIncludePrevious], false);
  EXPECT_EQ(view_.enabled.count(tool::kItemDone), 0u) << "\"Done\" stays enabled";
  ASSERT_TRUE(testwait::WaitUntil([&] { return instrument_.RetrievalCount() > 0; }));
  dialog.OnDestroy();
  EXPECT_TRUE(instrument_.LastRetrieval().includePrevious);

  auto& again = Make(Ready());
  ASSERT_TRUE(again.OnInitDialog());
  instrument_.AddRetrieval(Returns(Saved(true)));
  again.OnGetLogFiles();
  TickUntilDone();
  EXPECT_EQ(view_.enabled[tool::kItemIncludePrevious], true);
}

// The save prompt starts where this run last saved an archive, else in the user's
// documents, with tressel-fetch's default name filled in.
TEST_F(Dialog, ThePromptStartsInTheLastArchivesFolderWithTheDefaultName) {
  tool::SessionStart start = Ready();
  start.identity.name = "QX/1";
  auto& dialog = Make(start);
  ASSERT_TRUE(dialog.OnInitDialog());
  view_.answer.reset();
  dialog.OnGetLogFiles();
  EXPECT_EQ(view_.promptFolder, documents_);
  EXPECT_EQ(view_.promptName, "QX_1-20261217-150212.zip") << "the name never leaves the folder";

  fs::create_directories(dir_.path() / "first");
  const struct Step {
    tool::RetrievalOutcome outcome;
    fs::path typed;
    fs::path next;
  } steps[] = {
      {Saved(true), dir_.path() / "first" / "a.zip", dir_.path() / "first"},
      // Nothing saved: the folder stays the one of the last archive saved.
      {[] {
         tool::RetrievalOutcome o;
         o.result = RetrievalResult::kCutOff;
         return o;
       }(),
       dir_.path() / "b.zip", dir_.path() / "first"},
      // A damaged archive is saved too, and its folder is where the next one goes.
      {Saved(false), dir_.path() / "c.zip", dir_.path()},
  };
  for (const Step& step : steps) {
    instrument_.AddRetrieval(Returns(step.outcome));
    view_.answer = step.typed;
    dialog.OnGetLogFiles();
    TickUntilDone();
    view_.answer.reset();
    dialog.OnGetLogFiles();
    EXPECT_EQ(view_.promptFolder, step.next) << step.typed;
    EXPECT_EQ(view_.promptName, "QX_1-20261217-150212.zip");
  }
}

// A connection that the retrieval lost, or that ends while the dialog waits, is said in
// the status line (once); the next "Get Log Files" retrieves again, and the session
// reconnects for it.
TEST_F(Dialog, ALostConnectionShowsInTheStatusLineAndTheNextRetrievalTriesAgain) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  EXPECT_EQ(view_.timers[tool::kWatchTimerId], tool::kWatchTimerMs);

  // Lost while waiting, before any retrieval: "Connected" is no longer true.
  instrument_.SetConnected(false);
  dialog.OnTimer(tool::kWatchTimerId);
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], tool::kStatusConnectionLost);

  // Lost during the retrieval: its outcome, then the lost connection.
  tool::RetrievalOutcome cut;
  cut.result = RetrievalResult::kCutOff;
  cut.bytes = 12'300;
  instrument_.AddRetrieval(Returns(cut));
  view_.answer = dir_.path() / "logs.zip";
  dialog.OnGetLogFiles();
  TickUntilDone();
  const std::string lost = std::string("The download was cut off after 12.3 kB; nothing was saved. ") +
                           tool::kStatusConnectionLost;
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], lost);
  dialog.OnTimer(tool::kWatchTimerId);
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], lost) << "said once";

  // The next retrieval goes to the session, which connects again.
  instrument_.SetConnected(true);
  instrument_.AddRetrieval(Returns(Saved(true)));
  dialog.OnGetLogFiles();
  TickUntilDone();
  EXPECT_EQ(instrument_.RetrievalCount(), 2u);
  const std::string done = "Done - 3 log files (6.2 kB) saved as logs.zip";
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], done);
  dialog.OnTimer(tool::kWatchTimerId);
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], done);

  // Lost after it: what was saved stays in view.
  instrument_.SetConnected(false);
  dialog.OnTimer(tool::kWatchTimerId);
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], done + " " + tool::kStatusConnectionLost);
  dialog.OnDestroy();
  EXPECT_EQ(view_.timers.count(tool::kWatchTimerId), 0u);
}

// "Open Containing Folder" that nothing could open says so, at once or when the opener
// has found out; one still running after a while has started a browser.
TEST_F(Dialog, AFolderThatCannotBeOpenedIsSaidInTheStatusLine) {
  using State = platform::OpenFolderResult::State;
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  instrument_.AddRetrieval(Returns(Saved(true)));
  view_.answer = dir_.path() / "logs.zip";
  dialog.OnGetLogFiles();
  TickUntilDone();
  const std::string done = view_.texts[tool::kItemStatusLine];
  const std::string failed = "Could not open the folder: no file manager was found";

  // Known at once (the opener could not be started).
  view_.openResult->Settle(State::kFailed, "no file manager was found");
  dialog.OnOpenContainingFolder();
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], failed);

  // Known a moment later.
  view_.texts[tool::kItemStatusLine] = done;
  view_.openResult = std::make_shared<platform::OpenFolderResult>();
  dialog.OnOpenContainingFolder();
  dialog.OnTimer(tool::kWatchTimerId);
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], done);
  view_.openResult->Settle(State::kFailed, "no file manager was found");
  dialog.OnTimer(tool::kWatchTimerId);
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], failed);

  // Opened, or still running after the watch's ticks: nothing to say.
  for (bool opens : {true, false}) {
    view_.texts[tool::kItemStatusLine] = done;
    view_.openResult = std::make_shared<platform::OpenFolderResult>();
    dialog.OnOpenContainingFolder();
    if (opens) view_.openResult->Settle(State::kOpened);
    for (int i = 0; i < tool::kOpenFolderTicks; ++i) dialog.OnTimer(tool::kWatchTimerId);
    view_.openResult->Settle(State::kFailed, "too late to matter");
    dialog.OnTimer(tool::kWatchTimerId);
    EXPECT_EQ(view_.texts[tool::kItemStatusLine], done) << opens;
  }
  EXPECT_EQ(view_.opened.size(), 4u);
}

// The real retrieval over a scripted link and download, in a phase of which the dialog is
// closed: fifty seconds of preparing, an archive that keeps arriving (a frame every 5 ms
// until the cancel), or a whole one whose check would take hours. `reached` is the last
// phase the retrieval reported, written by the worker.
enum class Phase { kPreparing, kDownloading, kChecking };

testsession::Step RetrievalClosedWhile(Phase phase, std::atomic<int>& reached) {
  return [phase, &reached](const tool::RetrievalOptions& given) {
    testlink::ScriptedLink link;  // the worker's alone
    link.AddReply({0x1D, 0});
    if (phase == Phase::kPreparing) {
      for (int i = 0; i < 100; ++i) link.AddReply({0x18, 7});  // fifty seconds of preparing
    }
    link.AddReply({0x18, 0});
    tool::RetrievalOptions options = given;
    options.checkLimits.baseBytes = std::uint64_t{1} << 50;  // a check of hours
    options.progress = [&given, &reached](const tool::RetrievalProgress& p) {
      if (given.progress) given.progress(p);
      if (p.phase == tool::RetrievalProgress::Phase::kPreparing && p.statusPolls > 0)
        reached = static_cast<int>(Phase::kPreparing);
      if (p.phase == tool::RetrievalProgress::Phase::kDownloading && p.bytes > 0)
        reached = static_cast<int>(Phase::kDownloading);
      if (p.phase == tool::RetrievalProgress::Phase::kChecking) reached = static_cast<int>(Phase::kChecking);
    };
    const tool::ArchiveDownloader download = [phase](const ilink::DownloadSink& sink,
                                                     const std::atomic<bool>* cancel) -> std::int32_t {
      if (phase == Phase::kChecking) {
        const testzip::Bytes archive = testzip::ExpandingArchive(64, 60000);
        return sink(archive.data(), archive.size()) ? 0 : ilink::kDownloadWriteFailed;
      }
      const std::vector<std::uint8_t> frame(8192, 'x');
      for (int i = 0; i < 20000; ++i) {
        if (cancel != nullptr && cancel->load()) return ilink::kDownloadCancelled;
        if (!sink(frame.data(), frame.size())) return ilink::kDownloadWriteFailed;
        // A slow instrument: the download must still be under way when the dialog closes.
        platform::SleepMs(5);
      }
      return 0;
    };
    return tool::RetrieveLogArchive(link, download, options);
  };
}

// Before the last frame has arrived nothing is left; once the whole archive is here (it is
// being checked) the instrument may count its logs as uploaded, so the archive is kept, as
// not fully checked.
TEST(DialogClosing, InEveryPhaseOfARetrievalEndsItWithinTwoSecondsAndLeavesNothingBeforeTheLastFrame) {
  for (Phase phase : {Phase::kPreparing, Phase::kDownloading, Phase::kChecking}) {
    testnet::TempDir dir;
    RecordedView view;
    testsession::ScriptedInstrument instrument;
    std::atomic<int> reached{-1};
    instrument.AddStart(Ready());
    instrument.AddRetrieval(RetrievalClosedWhile(phase, reached));
    const auto reachedPhase = [&] { return reached.load() == static_cast<int>(phase); };
    CTresselDlg dialog(view, instrument.MakeSession());
    ASSERT_TRUE(dialog.OnInitDialog());
    view.answer = dir.path() / "logs.zip";
    dialog.OnGetLogFiles();
    ASSERT_TRUE(dialog.retrieving());
    ASSERT_TRUE(testwait::WaitUntil(reachedPhase)) << static_cast<int>(phase);

    const auto start = platform::TickCount();
    dialog.OnDestroy();
    EXPECT_LT(platform::ElapsedMs(start, platform::TickCount()), 2000u) << static_cast<int>(phase);
    EXPECT_EQ(instrument.Closes(), 1);
    const auto outcome = dialog.lastOutcome();
    ASSERT_TRUE(outcome.has_value());
    if (phase == Phase::kChecking) {
      EXPECT_EQ(testfiles::FolderNames(dir.path()), std::vector<std::string>{"logs.zip"});
      EXPECT_EQ(outcome->result, RetrievalResult::kSaved);
      EXPECT_EQ(outcome->check.state, tool::ArchiveState::kNotFullyChecked);
    } else {
      EXPECT_EQ(testfiles::FolderNames(dir.path()), std::vector<std::string>{}) << static_cast<int>(phase);
      EXPECT_EQ(outcome->result, RetrievalResult::kCancelled) << static_cast<int>(phase);
    }
  }
}

}  // namespace
