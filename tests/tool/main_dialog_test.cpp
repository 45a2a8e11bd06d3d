/*
 * Tests the dialog controller CTresselDlg by pairing it with a FakeView, which records every call
 * made on the view, and a FakeSession, which scripts the session's start and retrieval outcome.
 * Each test builds a dialog and runs OnInitDialog. It then drives OnGetLogFiles and OnTimer ticks
 * and reads back the recorded texts, enable states, timers and session counters. The retrieval
 * runs on a worker, so the shared counters are atomics and tests poll with WaitUntil, ticking the
 * timer or sleeping. The last test swaps in ScriptedRetrievalSession, which runs the real
 * RetrieveLogArchive over a scripted link, to check how OnDestroy ends each phase and what it
 * leaves on disk.
 */
#include "tool/main_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include "platform/tick.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_link.h"
#include "tests/support/zip_builder.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using tool::CTresselDlg;
using tool::RetrievalResult;

// Records what the controller asks of a view.
class FakeView : public tool::DialogView {
 public:
  void SetTitle(const std::string& t) override { title = t; }
  void SetItemText(int id, const std::string& t) override { texts[id] = t; }
  void EnableItem(int id, bool e) override { enabled[id] = e; }
  void ShowItem(int id, bool v) override { visible[id] = v; }
  // A check box counts as checked only when the test has put its id into checked, so every box
  // starts unchecked.
  bool IsItemChecked(int id) override { return checked.count(id) > 0; }
  void SetProgressBusy(bool b) override { busy = b; }
  void StartTimer(std::uint32_t id, std::uint32_t ms) override { timers[id] = ms; }
  void StopTimer(std::uint32_t id) override { timers.erase(id); }
  void ShowMessage(const std::string& t) override { messages.push_back(t); }
  // Each prompt is counted and returns the preset answer; an empty answer plays the user
  // cancelling the save prompt.
  std::optional<fs::path> PromptForSaveFile() override { ++prompts; return answer; }
  // Every path the dialog asks about is recorded; replaceAnswer is true by default, so the dialog
  // goes on unless a test says no.
  bool ConfirmReplace(const fs::path& f) override { replaceAsked.push_back(f); return replaceAnswer; }
  void OpenFolder(const fs::path& f) override { opened.push_back(f); }
  // Keeps the exit code; the failed-start test expects it to equal the fatal code of the start.
  void PostQuit(int code) override { quit = code; }

  std::string title;
  std::map<int, std::string> texts;
  std::map<int, bool> enabled, visible;
  std::set<int> checked;
  std::optional<bool> busy;  // the bar's last state: activity, or the empty template range
  std::map<std::uint32_t, std::uint32_t> timers;
  std::vector<std::string> messages;
  std::optional<fs::path> answer;
  int prompts = 0;
  std::vector<fs::path> replaceAsked;
  bool replaceAnswer = true;
  std::vector<fs::path> opened;
  std::optional<int> quit;
};

// A session whose start and retrievals are scripted; it records what it was asked.
// The counters are read by the test while the worker writes them.
struct SessionLog {
  std::atomic<int> starts{0}, retrieves{0}, closes{0};
  bool lastIncludePrevious = false;  // read once the retrieval has ended
  bool lastReplaceAllowed = false;
  fs::path lastTarget;
  // Set by Close when it runs while Retrieve is still inside; the closing test expects it to stay
  // false, so the link is closed only after the worker has left Retrieve.
  std::atomic<bool> closedWhileRetrieving{false};
};

class FakeSession : public tool::InstrumentSession {
 public:
  FakeSession(SessionLog& log, tool::SessionStart start) : log_(log), start_(std::move(start)) {}
  tool::SessionStart Start() override { ++log_.starts; return start_; }
  // Records the options it was given, reports one progress value, optionally blocks until
  // cancelled, and writes a small file only for a saved outcome, so tests can tell from the disk
  // whether anything was saved.
  tool::RetrievalOutcome Retrieve(const tool::RetrievalOptions& o) override {
    ++log_.retrieves;
    inside_ = true;
    log_.lastIncludePrevious = o.includePrevious;
    log_.lastReplaceAllowed = o.replaceAllowed;
    log_.lastTarget = o.target;
    // The scripted outcome is copied on entry, so a test may change next for its following
    // retrieval once this one has ended.
    tool::RetrievalOutcome outcome = next;
    if (o.progress) o.progress(report);
    // Runs until cancelled when asked to: a long retrieval.
    if (blockUntilCancelled) testwait::WaitUntil([&] { return o.cancel->cancelled(); });
    // A blocked retrieval that ended by cancel reports kCancelled whatever next says, so no file
    // is written for it.
    if (blockUntilCancelled && o.cancel->cancelled()) outcome.result = RetrievalResult::kCancelled;
    if (outcome.result == RetrievalResult::kSaved) std::ofstream(o.target) << "PK";
    inside_ = false;
    return outcome;
  }
  void Close() override {
    ++log_.closes;
    if (inside_) log_.closedWhileRetrieving = true;
  }

  tool::RetrievalOutcome next;
  // By default, each Retrieve reports a downloading phase with 2,500,000 bytes once to the
  // progress callback.
  tool::RetrievalProgress report{tool::RetrievalProgress::Phase::kDownloading, 0, 1, 2'500'000};
  bool blockUntilCancelled = false;

 private:
  SessionLog& log_;
  tool::SessionStart start_;
  // Atomic because Close may run on the dialog's thread while Retrieve runs on the worker.
  std::atomic<bool> inside_{false};
};

// A start with no fatal error; ReadyStateTexts expects its connectionText verbatim on the
// connection line.
tool::SessionStart Ready() {
  tool::SessionStart s;
  s.fatal = tool::SessionStart::kReady;
  s.software = {4, 110, 2};
  s.console = {1, 5};
  s.connectionText = "Connected to QX1 at 198.51.100.2 - [v4.110.2  v1.05]";
  return s;
}

// The problem text is always filled in, but the first retrieval test expects it on the status line
// only when intact is false.
tool::RetrievalOutcome Saved(bool intact) {
  tool::RetrievalOutcome o;
  o.result = RetrievalResult::kSaved;
  o.check.intact = intact;
  o.check.problem = "entry a.log is damaged (CRC error)";
  return o;
}

class Dialog : public ::testing::Test {
 protected:
  // The dialog takes ownership of the session; session_ keeps a raw pointer so tests can script
  // next, valid for as long as dialog_ lives.
  CTresselDlg& Make(tool::SessionStart start) {
    auto session = std::make_unique<FakeSession>(log_, std::move(start));
    session_ = session.get();
    dialog_ = std::make_unique<CTresselDlg>(view_, std::move(session));
    return *dialog_;
  }
  // Ticks the timer until the retrieval has ended (bounded).
  void TickUntilDone() {
    // retrieving() turns false on some tick after the worker has finished; the ASSERT fails the
    // test if the bounded wait runs out first.
    ASSERT_TRUE(testwait::WaitUntil([&] {
      dialog_->OnTimer(tool::kRetrievalTimerId);
      return !dialog_->retrieving();
    }));
  }

  testnet::TempDir dir_;
  FakeView view_;
  SessionLog log_;
  FakeSession* session_ = nullptr;
  std::unique_ptr<CTresselDlg> dialog_;
};

// For each fatal start: OnInitDialog fails, exactly one message is shown, the quit code is the
// fatal code, no title is set, and the session is closed once.
TEST_F(Dialog, StartUpFailuresShowOneMessageAndNeverTheDialog) {
  struct Case {
    tool::SessionStart::Fatal fatal;
    const char* message;
  } cases[] = {{tool::SessionStart::kCannotConnect, "Can't connect to instrument."},
               {tool::SessionStart::kTooOld, "Instrument Software is too old to support Log File Upload."}};
  for (const auto& c : cases) {
    FakeView view;
    SessionLog log;
    tool::SessionStart start = Ready();
    start.fatal = c.fatal;
    {
      // The inner scope destroys the dialog before the view and log are checked, so the close
      // counted below comes from the destructor.
      CTresselDlg dialog(view, std::make_unique<FakeSession>(log, start));
      EXPECT_FALSE(dialog.OnInitDialog());
      EXPECT_FALSE(dialog.mayShow());
      EXPECT_EQ(dialog.fatalCode(), static_cast<int>(c.fatal));
    }
    EXPECT_EQ(view.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(view.quit, static_cast<int>(c.fatal));
    EXPECT_TRUE(view.title.empty());
    EXPECT_EQ(log.closes.load(), 1) << "the link is destroyed also after a failed start";
  }
}

// A ready start sets the title, the button text, the connection line and "Connected", and shows no
// message.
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
  // Warnings follow "Connected, but " joined by "; ", in the order given.
  EXPECT_EQ(view_.texts[tool::kItemStatusLine],
            "Connected, but the instrument's address 198.51.100.2 could not be stored; and one more");
  EXPECT_TRUE(view_.messages.empty()) << "a warning is no start-up failure";
}

// During every retrieval both buttons are disabled, the progress bar is visible and busy, and a
// 1000 ms timer runs; when it ends all of that is undone, and only an intact saved archive says
// "Done".
TEST_F(Dialog, ARetrievalEndsInDoneOnlyWhenSavedAndIntact) {
  struct Case {
    tool::RetrievalOutcome outcome;
    std::string status;
  } cases[] = {
      {Saved(true), "Done"},
      {Saved(false), "Saved, but the archive is damaged: entry a.log is damaged (CRC error)"},
      {[] { tool::RetrievalOutcome o; o.result = RetrievalResult::kPrepareRefused; o.instrumentStatus = 1; return o; }(),
       "The instrument refused to prepare the log archive (status 1)."},
  };
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  // The same dialog runs the three cases in a row, so three retrievals are counted at the end.
  for (const auto& c : cases) {
    session_->next = c.outcome;
    // The typed name ends in .txt, yet the target checked below ends in .zip: the dialog replaces
    // the extension.
    view_.answer = dir_.path() / "logs.txt";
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
    EXPECT_TRUE(view_.timers.empty());
    EXPECT_EQ(log_.lastTarget, dir_.path() / "logs.zip");
  }
  EXPECT_EQ(log_.retrieves.load(), 3);
}

// The instrument never says how large the archive is, so the bar claims no fraction: it
// stays an activity indicator on every tick, however long the retrieval takes, and the
// status line counts what is known, the seconds of preparation and then the bytes.
TEST_F(Dialog, TheBarShowsActivityAndTheStatusLineCountsWhatIsKnown) {
  using Phase = tool::RetrievalProgress::Phase;
  // Worked values: 12,300 shows as 12 s and 400 as 0 s; 2,500 bytes show as 2.5 kB and 30,500,000
  // as 30.5 MB, so the byte units step by thousands.
  struct Case {
    tool::RetrievalProgress report;
    const char* status;
  } cases[] = {
      {{Phase::kPreparing, 12'300, 24, 0}, "Retrieving Log Files - preparing, 12 s"},
      {{Phase::kPreparing, 400, 0, 0}, "Retrieving Log Files - preparing, 0 s"},
      {{Phase::kDownloading, 52'000, 104, 2'500}, "Retrieving Log Files - 2.5 kB received"},
      {{Phase::kDownloading, 52'000, 104, 30'500'000}, "Retrieving Log Files - 30.5 MB received"},
  };
  // Each case gets its own view, session and dialog, because its retrieval blocks until OnDestroy
  // cancels it at the end of the case.
  for (const Case& c : cases) {
    FakeView view;
    SessionLog log;
    auto owned = std::make_unique<FakeSession>(log, Ready());
    FakeSession& session = *owned;
    // Blocking keeps the retrieval running, so the status line can be read while the scripted
    // report is the latest one.
    session.blockUntilCancelled = true;
    session.report = c.report;
    CTresselDlg dialog(view, std::move(owned));
    ASSERT_TRUE(dialog.OnInitDialog());
    view.answer = dir_.path() / "logs.zip";
    dialog.OnGetLogFiles();
    // Right after the click no progress has been reported to the status line yet.
    EXPECT_EQ(view.texts[tool::kItemStatusLine], "Retrieving Log Files");
    // Ticks until the worker's report appears on the status line; the result of the wait is
    // checked by the next line.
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
    // Cancels the blocked retrieval before the next case builds a new dialog.
    dialog.OnDestroy();
  }
}

// The box is read at each click: checked gives includePrevious true, unchecked gives false.
TEST_F(Dialog, TheCheckBoxChoosesThePreviouslyUploadedLogs) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  session_->next = Saved(true);
  view_.answer = dir_.path() / "a.zip";
  view_.checked.insert(tool::kItemIncludePrevious);
  dialog.OnGetLogFiles();
  TickUntilDone();
  EXPECT_TRUE(log_.lastIncludePrevious);
  view_.checked.clear();
  dialog.OnGetLogFiles();
  TickUntilDone();
  EXPECT_FALSE(log_.lastIncludePrevious);
}

// An empty answer stands for a cancelled prompt: no retrieval starts and the status line keeps
// "Connected".
TEST_F(Dialog, CancellingThePromptChangesNothing) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  view_.answer.reset();
  dialog.OnGetLogFiles();
  EXPECT_FALSE(dialog.retrieving());
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], "Connected");
  EXPECT_EQ(log_.retrieves.load(), 0);
}

// logs.txt maps to an existing logs.zip, so the dialog asks about logs.zip itself, and a "no"
// stops before any retrieval.
TEST_F(Dialog, ReplacingAnotherExtensionAsksBeforeOverwritingTheZip) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  std::ofstream(dir_.path() / "logs.zip") << "keep";
  view_.answer = dir_.path() / "logs.txt";
  view_.replaceAnswer = false;
  dialog.OnGetLogFiles();
  EXPECT_EQ(view_.replaceAsked, std::vector<fs::path>{dir_.path() / "logs.zip"});
  EXPECT_FALSE(dialog.retrieving());
  EXPECT_EQ(log_.retrieves.load(), 0);
  // The name as typed was asked about by the prompt itself: no second question.
  view_.replaceAsked.clear();
  view_.answer = dir_.path() / "logs.zip";
  session_->next = Saved(true);
  dialog.OnGetLogFiles();
  TickUntilDone();
  EXPECT_TRUE(view_.replaceAsked.empty());
  EXPECT_EQ(log_.retrieves.load(), 1);
}

// Closing cancels the blocked retrieval in under a second, closes the link once and not while
// Retrieve is running, and leaves no file, since the cancelled outcome writes nothing.
TEST_F(Dialog, ClosingDuringARetrievalCancelsItAndOnlyThenDestroysTheLink) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  session_->blockUntilCancelled = true;
  view_.answer = dir_.path() / "logs.zip";
  dialog.OnGetLogFiles();
  // Waits until the worker is inside Retrieve, so OnDestroy meets a running retrieval.
  testwait::WaitUntil([&] { return log_.retrieves > 0; });
  const auto start = platform::TickCount();
  dialog.OnDestroy();
  EXPECT_LT(platform::ElapsedMs(start, platform::TickCount()), 1000u);
  EXPECT_EQ(log_.closes.load(), 1);
  EXPECT_FALSE(log_.closedWhileRetrieving.load());
  EXPECT_FALSE(fs::exists(dir_.path() / "logs.zip"));
}

TEST_F(Dialog, OpenContainingFolderOpensTheSavedFilesFolder) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  session_->next = Saved(true);
  // Saved as sub.zip in dir_, so the folder opened is dir_ itself.
  view_.answer = dir_.path() / "sub.txt";
  dialog.OnGetLogFiles();
  TickUntilDone();
  dialog.OnOpenContainingFolder();
  EXPECT_EQ(view_.opened, std::vector<fs::path>{dir_.path()});
}

TEST_F(Dialog, AFileIsReplacedOnlyWhenTheUserSaidYesToReplacingIt) {
  auto& dialog = Make(Ready());
  ASSERT_TRUE(dialog.OnInitDialog());
  session_->next = Saved(true);
  // No file of that name: nobody was asked, so a file that appears meanwhile stays.
  view_.answer = dir_.path() / "logs.zip";
  dialog.OnGetLogFiles();
  TickUntilDone();
  // Nobody was asked about replacing, so replacing is not allowed.
  EXPECT_FALSE(log_.lastReplaceAllowed);
  // The file exists: the prompt asked about it (or, for another extension, the dialog did).
  for (const char* typed : {"logs.zip", "logs.txt"}) {
    // After the first saved run logs.zip exists, so both typed names lead to an existing logs.zip.
    view_.answer = dir_.path() / typed;
    dialog.OnGetLogFiles();
    TickUntilDone();
    EXPECT_TRUE(log_.lastReplaceAllowed) << typed;
  }
}

// A session whose retrieval is the real one, over a scripted link and download: the
// dialog can be closed in each phase of it.
class ScriptedRetrievalSession : public tool::InstrumentSession {
 public:
  // The phase in which the test closes the dialog; reached_ stores it as an int.
  enum class Phase { kPreparing, kDownloading, kChecking };
  // Queues the link's replies in order; for kPreparing a hundred repeated replies come before the
  // last, keeping the real retrieval in preparation long enough to be closed there.
  explicit ScriptedRetrievalSession(Phase phase) : phase_(phase) {
    link_.AddReply({0x1D, 0});
    if (phase == Phase::kPreparing) {
      for (int i = 0; i < 100; ++i) link_.AddReply({0x18, 7});  // fifty seconds of preparing
    }
    link_.AddReply({0x18, 0});
  }
  tool::SessionStart Start() override { return Ready(); }
  // Copies the given options so it can raise the check limit and wrap the progress callback, which
  // forwards each report to the dialog and notes the phase reached.
  tool::RetrievalOutcome Retrieve(const tool::RetrievalOptions& given) override {
    tool::RetrievalOptions options = given;
    options.checkLimits.baseBytes = std::uint64_t{1} << 50;  // a check of hours
    options.progress = [this, &given](const tool::RetrievalProgress& p) {
      if (given.progress) given.progress(p);
      // Preparing counts as reached only after a status poll, and downloading only after bytes
      // have arrived, so the close lands inside the phase rather than at its start.
      if (p.phase == tool::RetrievalProgress::Phase::kPreparing && p.statusPolls > 0) reached_ = static_cast<int>(Phase::kPreparing);
      if (p.phase == tool::RetrievalProgress::Phase::kDownloading && p.bytes > 0) reached_ = static_cast<int>(Phase::kDownloading);
      if (p.phase == tool::RetrievalProgress::Phase::kChecking) reached_ = static_cast<int>(Phase::kChecking);
    };
    const tool::ArchiveDownloader download = [this](const ilink::DownloadSink& sink, const std::atomic<bool>* cancel) -> std::int32_t {
      // In the checking phase the whole archive arrives in one sink call, so the download ends and
      // the long check begins.
      if (phase_ == Phase::kChecking) {
        const testzip::Bytes archive = testzip::ExpandingArchive(64, 60000);
        return sink(archive.data(), archive.size()) ? 0 : ilink::kDownloadWriteFailed;
      }
      // An archive that keeps arriving, a frame every 5 ms, until the cancel.
      const std::vector<std::uint8_t> frame(8192, 'x');
      // 20,000 frames at 5 ms each would take at least 100 s, far beyond the test's wait, so only
      // the cancel ends this loop.
      for (int i = 0; i < 20000; ++i) {
        // The cancel is checked before each frame, so it ends the download within about one
        // frame's time.
        if (cancel != nullptr && cancel->load()) return ilink::kDownloadCancelled;
        if (!sink(frame.data(), frame.size())) return ilink::kDownloadWriteFailed;
        platform::SleepMs(5);
      }
      return 0;
    };
    return tool::RetrieveLogArchive(link_, download, options);
  }
  void Close() override { closed_ = true; }

  // True only while the phase last noted equals the one asked for.
  bool Reached(Phase phase) const { return reached_.load() == static_cast<int>(phase); }
  bool closed() const { return closed_.load(); }

 private:
  Phase phase_;
  testlink::ScriptedLink link_;  // the worker's alone
  std::atomic<int> reached_{-1};  // the Phase reached, written by the worker
  std::atomic<bool> closed_{false};
};

// Before the last frame has arrived nothing is left; once the whole archive is here (it is
// being checked) the instrument may count its logs as uploaded, so the archive is kept, as
// not fully checked.
TEST(DialogClosing, InEveryPhaseOfARetrievalEndsItWithinTwoSecondsAndLeavesNothingBeforeTheLastFrame) {
  using Phase = ScriptedRetrievalSession::Phase;
  // Each phase gets a fresh folder, view, session and dialog.
  for (Phase phase : {Phase::kPreparing, Phase::kDownloading, Phase::kChecking}) {
    testnet::TempDir dir;
    FakeView view;
    auto owned = std::make_unique<ScriptedRetrievalSession>(phase);
    ScriptedRetrievalSession& session = *owned;
    CTresselDlg dialog(view, std::move(owned));
    ASSERT_TRUE(dialog.OnInitDialog());
    view.answer = dir.path() / "logs.zip";
    dialog.OnGetLogFiles();
    ASSERT_TRUE(dialog.retrieving());
    // Polls up to 1000 times, 5 ms apart (about five seconds), for the worker to reach the phase.
    for (int i = 0; i < 1000 && !session.Reached(phase); ++i) platform::SleepMs(5);
    ASSERT_TRUE(session.Reached(phase)) << static_cast<int>(phase);

    const auto start = platform::TickCount();
    dialog.OnDestroy();
    // Two seconds hold in the checking phase too, although its limit was raised to hours, so the
    // check has to stop on cancel.
    EXPECT_LT(platform::ElapsedMs(start, platform::TickCount()), 2000u) << static_cast<int>(phase);
    EXPECT_TRUE(session.closed());
    const auto outcome = dialog.lastOutcome();
    ASSERT_TRUE(outcome.has_value());
    // Only the checking phase keeps logs.zip, reported as saved but not fully checked; the earlier
    // phases leave the folder empty and report a cancel.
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
