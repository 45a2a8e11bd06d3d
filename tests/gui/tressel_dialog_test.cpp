// The dialog over the real TCP link, against ardo-sim in the instrument's namespace on an
// ordinary network (the address in the settings file, as the instrument's other software
// leaves it). This test process enters the host namespace before any link exists, so the
// link and its threads live there. The save prompt and the message boxes go through the
// view's seams; everything else is the program's own code.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "tests/gui/test_dialog.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"
#include "tests/support/observed_session.h"
#include "tests/support/test_limits.h"
#include "tests/support/zip_builder.h"
#include "tool/archive_check.h"
#include "tool/words/byte_size.h"
#include "tool/dialog/qt/tressel_app.h"

namespace {

namespace fs = std::filesystem;
using guitest::TestDialog;
using testsession::ObservedSession;
using testsession::SessionLog;

// A retrieval of a few small logs, or a start-up against nothing, with sanitizer margins.
constexpr int kRetrievalLimitMs = static_cast<int>(testing_limits::kProcess.count()) * 3;
// Ending the dialog during a retrieval: the cancel ends a status pause at once, and an
// exchange in flight ends within the link's 1000 ms.
constexpr qint64 kPromptCloseMs = 2000;

using testfiles::FolderNames;
using testfiles::ReadFile;

using testfiles::EntriesIn;

std::map<std::string, std::string> Stats(const fs::path& file) { return testfiles::ReadKeyValues(file); }

using guitest::SaveArtifact;

class TresselDialogSim : public testnet::OrdinaryNetworkFixture {
 protected:
  void SetUp() override {
    OrdinaryNetworkFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    config_env_.emplace("XDG_CONFIG_HOME", config_.path().string());
    // A home of its own, with a Documents folder, for the save prompt's first folder.
    fs::create_directories(home_.path() / "Documents");
    home_env_.emplace("HOME", home_.path().string());
  }
  void TearDown() override {
    dialog_.reset();  // closes the link before the instrument goes away
    sim_.reset();
    OrdinaryNetworkFixture::TearDown();
  }

  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--register",    "--address", "198.51.100.2", "--state",           state_.path().string(),
        "--sample-logs", "3",         "--stats",      StatsFile().string()};
    // An archive that is ready at once, unless the test wants the instrument to take time.
    if (std::find(extra.begin(), extra.end(), "--prepare-seconds") == extra.end()) {
      args.insert(args.end(), {"--prepare-seconds", "0"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    sim_ = testnet::StartSimulator(pair(), args, {{"XDG_CONFIG_HOME", config_.path().string()}}, &error);
    ASSERT_NE(sim_, nullptr) << error;
  }

  TestDialog& MakeDialog() {
    dialog_ = std::make_unique<TestDialog>(std::make_unique<ObservedSession>(tool::MakeTcpSession(), log_));
    // Whatever happens, no wait in these tests outlives this guard.
    TestDialog* raw = dialog_.get();
    QTimer::singleShot(kRetrievalLimitMs * 2, raw, [raw] { raw->done(42); });
    return *dialog_;
  }

  // The simulator, and the dialog shown in its ready state.
  TestDialog& Ready(std::vector<std::string> extra = {}) {
    StartSim(std::move(extra));
    TestDialog& dialog = MakeDialog();
    EXPECT_TRUE(dialog.InitDialog()) << (dialog.boxes.empty() ? "" : dialog.boxes[0].text.toStdString());
    dialog.show();
    return dialog;
  }

  void GetLogFiles(TestDialog& dialog, const std::string& name) {
    dialog.saveAnswer = QString::fromStdString(Out(name).string());
    QTest::mouseClick(dialog.button(tool::kItemGetLogFiles), Qt::LeftButton);
  }

  bool WaitForEnd(TestDialog& dialog) {
    return QTest::qWaitFor([&] { return !dialog.controller().retrieving(); }, kRetrievalLimitMs);
  }

  fs::path StatsFile() const { return state_.path() / "stats.txt"; }
  int Count(const std::string& key) const {
    const std::string value = Stats(StatsFile())[key];
    return value.empty() ? 0 : std::atoi(value.c_str());
  }
  fs::path Out(const std::string& name) const { return out_.path() / name; }

  testnet::TempDir config_, state_, out_, home_;
  std::optional<testnet::ScopedEnv> config_env_, home_env_;
  std::unique_ptr<testnet::Process> sim_;
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  std::unique_ptr<TestDialog> dialog_;
};

TEST_F(TresselDialogSim, AnUnreachableInstrumentGivesOneMessageAndNoWindow) {
  // The settings name an instrument at an address where nothing answers.
  fs::create_directories(config_.path() / "Norvale");
  std::ofstream(config_.path() / "Norvale" / "Ardo.reg")
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
         "\"strInstrumentName\"=\"QX1\"\r\n\"dwInstrumentIPAddress\"=dword:c6336402\r\n";
  TestDialog& dialog = MakeDialog();
  dialog.onBox = [](QMessageBox& box) { guitest::SaveBoxWithDetails(box, "cannot-connect.png"); };
  EXPECT_EQ(tool::RunModal(dialog), 1);
  ASSERT_EQ(dialog.boxes.size(), 1u);
  EXPECT_EQ(dialog.boxes[0].text, "Can't connect to instrument.");
  EXPECT_EQ(dialog.boxes[0].caption, "tressel_dialog_test");
  EXPECT_EQ(dialog.boxes[0].buttons, QMessageBox::Ok);
  // Why, in the details: the remembered address that did not answer, and the search.
  const std::string details = dialog.boxes[0].details.toStdString();
  EXPECT_NE(details.find("198.51.100.2"), std::string::npos) << details;
  EXPECT_NE(details.find("QX1"), std::string::npos) << details;
  EXPECT_EQ(dialog.shows, 0);
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(TresselDialogSim, SoftwareTooOldGivesItsMessageAndNoWindow) {
  StartSim({"--software-version", "4.108.5", "--console-version", "1.5"});
  TestDialog& dialog = MakeDialog();
  dialog.onBox = [](QMessageBox& box) { guitest::SaveBoxWithDetails(box, "too-old.png"); };
  EXPECT_EQ(tool::RunModal(dialog), 3);
  ASSERT_EQ(dialog.boxes.size(), 1u);
  EXPECT_EQ(dialog.boxes[0].text, "Instrument Software is too old to support Log File Upload.");
  EXPECT_EQ(dialog.boxes[0].details,
            "The instrument runs software v4.108.5 (console v1.05); log file upload needs v4.107.8 or a later "
            "4.107, v4.109.3 or a later 4.109, or v4.110.0 and later.");
  EXPECT_EQ(dialog.boxes[0].buttons, QMessageBox::Ok);
  EXPECT_EQ(dialog.shows, 0);
}

TEST_F(TresselDialogSim, TheReadyState) {
  TestDialog& dialog = Ready({"--software-version", "4.110.2", "--console-version", "1.5"});
  EXPECT_TRUE(dialog.boxes.empty());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowTitle(), "Kelvane");
  EXPECT_EQ(dialog.edit(tool::kItemConnectionLine)->text(),
            "Connected to QX1 at 198.51.100.2 - [v4.110.2  v1.05]");
  EXPECT_EQ(dialog.status(), "Connected");
  EXPECT_EQ(dialog.button(tool::kItemGetLogFiles)->text(), "Get Log Files");
  EXPECT_TRUE(dialog.button(tool::kItemGetLogFiles)->isEnabled());
  EXPECT_FALSE(dialog.button(tool::kItemOpenFolder)->isEnabled());
  EXPECT_TRUE(dialog.bar()->isHidden());
  EXPECT_FALSE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
  SaveArtifact(dialog, "ready.png");
}

TEST_F(TresselDialogSim, ARetrievalEndsInDoneWithTheArchiveSaved) {
  TestDialog& dialog = Ready({"--prepare-seconds", "2"});
  QTest::mouseClick(dialog.checkBox(), Qt::LeftButton);
  ASSERT_TRUE(dialog.checkBox()->isChecked());
  GetLogFiles(dialog, "logs.txt");

  EXPECT_EQ(dialog.status(), "Retrieving Log Files");
  EXPECT_FALSE(dialog.button(tool::kItemGetLogFiles)->isEnabled());
  EXPECT_FALSE(dialog.button(tool::kItemOpenFolder)->isEnabled());
  EXPECT_TRUE(dialog.button(tool::kItemDone)->isEnabled());
  EXPECT_FALSE(dialog.checkBox()->isEnabled()) << "read at the start; disabled as the buttons are";
  EXPECT_TRUE(guitest::AccessiblyDisabled(dialog.checkBox()));
  EXPECT_TRUE(guitest::AccessiblyDisabled(dialog.button(tool::kItemGetLogFiles)));
  EXPECT_TRUE(dialog.bar()->isVisible());
  // The prompt started in the user's documents, with tressel-fetch's default name.
  const QString start = dialog.promptStart;
  EXPECT_TRUE(start.startsWith(QString::fromStdString((home_.path() / "Documents" / "QX1-").string())))
      << start.toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("/QX1-\\d{8}-\\d{6}\\.zip$")).match(start).hasMatch())
      << start.toStdString();
  // The instrument tells no size: the bar is busy (Qt's 0..0), and the status line counts
  // the seconds of preparation.
  EXPECT_EQ(dialog.bar()->minimum(), 0);
  EXPECT_EQ(dialog.bar()->maximum(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.status().startsWith("Retrieving Log Files - preparing, "); },
                              kRetrievalLimitMs))
      << dialog.status().toStdString();
  EXPECT_TRUE(dialog.status().endsWith(" s")) << dialog.status().toStdString();
  EXPECT_EQ(dialog.bar()->maximum(), 0);
  SaveArtifact(dialog, "preparing.png");

  ASSERT_TRUE(WaitForEnd(dialog));
  const std::string size = tool::HumanBytes(fs::file_size(Out("logs.zip")));
  EXPECT_EQ(dialog.status().toStdString(), "Done - 3 log files (" + size + ") saved as logs.zip");
  EXPECT_EQ(guitest::AccessibleText(dialog.edit(tool::kItemStatusLine)), dialog.status());
  EXPECT_FALSE(guitest::AccessiblyDisabled(dialog.checkBox()));
  EXPECT_TRUE(dialog.button(tool::kItemGetLogFiles)->isEnabled());
  EXPECT_TRUE(dialog.button(tool::kItemOpenFolder)->isEnabled());
  EXPECT_TRUE(dialog.checkBox()->isEnabled());
  EXPECT_TRUE(dialog.bar()->isHidden());
  EXPECT_EQ(dialog.bar()->maximum(), 100) << "the bar is no longer busy";
  EXPECT_EQ(FolderNames(out_.path()), std::vector<std::string>{"logs.zip"}) << "'.txt' is saved as '.zip'";
  EXPECT_EQ(EntriesIn(Out("logs.zip")), 3);
  EXPECT_EQ(Stats(StatsFile())["last_prepare_flag"], "1") << "the check box asks for every log";
  SaveArtifact(dialog, "done.png");

  // "Open Containing Folder" hands the folder to the desktop's opener.
  testnet::TempDir bin;
  const fs::path record = bin.path() / "record.txt";
  std::ofstream(bin.path() / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << record.string() << ".part\"\nmv \"" << record.string()
      << ".part\" \"" << record.string() << "\"\n";
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  testnet::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  QTest::mouseClick(dialog.button(tool::kItemOpenFolder), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(record); }, kRetrievalLimitMs));
  EXPECT_EQ(ReadFile(record), out_.path().string() + "\n");
  EXPECT_TRUE(dialog.status().startsWith("Done - 3 log files")) << "a folder that opened needs no word";

  // The next prompt starts where this archive went.
  dialog.saveAnswer.clear();
  QTest::mouseClick(dialog.button(tool::kItemGetLogFiles), Qt::LeftButton);
  EXPECT_TRUE(dialog.promptStart.startsWith(QString::fromStdString(out_.path().string() + "/QX1-")))
      << dialog.promptStart.toStdString();
}

// "Open Containing Folder" where nothing can open a folder: xdg-open finds no file
// manager (its exit code 3), or is not there at all. The status line says so.
TEST_F(TresselDialogSim, AFolderThatNothingCanOpenIsSaidInTheStatusLine) {
  TestDialog& dialog = Ready();
  GetLogFiles(dialog, "logs.zip");
  ASSERT_TRUE(WaitForEnd(dialog));
  testnet::TempDir bin;
  std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n";
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  const struct Case {
    std::string path;
    std::string status;
  } cases[] = {
      {bin.path().string() + ":/usr/bin:/bin",
       "Could not open the folder: no file manager was found (xdg-open exit code 3)"},
      {bin.path().string() + "/none",
       "Could not open the folder: no file manager can be started (xdg-open is missing)"},
  };
  for (const Case& c : cases) {
    testnet::ScopedEnv path("PATH", c.path);
    QTest::mouseClick(dialog.button(tool::kItemOpenFolder), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.status().toStdString() == c.status; }, kRetrievalLimitMs))
        << dialog.status().toStdString();
  }
  SaveArtifact(dialog, "no-file-manager.png");
}

// A connection lost during a retrieval (the instrument cuts the download off) or while
// the dialog waits (the instrument goes away) shows in the status line; the next "Get
// Log Files" connects again, as at start-up, and saves the archive.
TEST_F(TresselDialogSim, ALostConnectionShowsAndTheNextRetrievalConnectsAgain) {
  TestDialog& dialog = Ready({"--archive-bytes", "64K", "--fault", "drop-after-frame=2"});
  GetLogFiles(dialog, "cut.zip");
  ASSERT_TRUE(WaitForEnd(dialog));
  EXPECT_TRUE(dialog.status().startsWith("The download was cut off after ")) << dialog.status().toStdString();
  EXPECT_TRUE(dialog.status().endsWith(tool::kStatusConnectionLost)) << dialog.status().toStdString();
  EXPECT_EQ(guitest::AccessibleText(dialog.edit(tool::kItemStatusLine)), dialog.status());
  EXPECT_EQ(dialog.edit(tool::kItemStatusLine)->toolTip(), dialog.status())
      << "too long for the box: the whole line";
  SaveArtifact(dialog, "connection-lost.png");

  // The instrument again, without the fault: the same connect as at start-up.
  sim_.reset();
  StartSim();
  GetLogFiles(dialog, "again.zip");
  ASSERT_TRUE(WaitForEnd(dialog));
  EXPECT_TRUE(dialog.status().startsWith("Done - 3 log files")) << dialog.status().toStdString();
  EXPECT_EQ(EntriesIn(Out("again.zip")), 3);

  // It goes away while the dialog waits: said within a few ticks of the watch.
  sim_.reset();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return dialog.status().endsWith(tool::kStatusConnectionLost); }, kRetrievalLimitMs))
      << dialog.status().toStdString();
  EXPECT_TRUE(dialog.status().startsWith("Done - 3 log files")) << "what was saved stays in view";
  StartSim();
  // The instrument counts the logs of the last retrieval as uploaded: nothing new now.
  GetLogFiles(dialog, "third.zip");
  ASSERT_TRUE(WaitForEnd(dialog));
  EXPECT_EQ(dialog.status(), "Done - no new log files (the archive is empty)");
  EXPECT_EQ(EntriesIn(Out("third.zip")), 0);
  SaveArtifact(dialog, "nothing-new.png");
}

// While the archive comes, the status line counts the bytes received and the bar stays
// busy. The instrument pauses after a few frames (each pause well under the link's one
// second without a frame), so that the download spans several ticks of the timer.
TEST_F(TresselDialogSim, WhileDownloadingTheStatusLineCountsTheBytes) {
  std::vector<std::string> slow = {"--archive-bytes", "256K", "--fault", "stall-ms=600"};
  for (const char* frame : {"2", "4", "6", "8", "10"}) {
    slow.insert(slow.end(), {"--fault", std::string("stall-after-frame=") + frame});
  }
  TestDialog& dialog = Ready(slow);
  GetLogFiles(dialog, "blob.zip");
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.status().endsWith(" kB received"); }, kRetrievalLimitMs))
      << dialog.status().toStdString();
  EXPECT_TRUE(dialog.status().startsWith("Retrieving Log Files - ")) << dialog.status().toStdString();
  EXPECT_EQ(dialog.bar()->maximum(), 0) << "busy, not a made-up fraction";
  EXPECT_TRUE(dialog.bar()->isVisible());
  SaveArtifact(dialog, "downloading.png");
  ASSERT_TRUE(WaitForEnd(dialog));
  // The blob is no zip: saved as delivered, and said to be damaged.
  EXPECT_TRUE(dialog.status().startsWith("Saved, but the archive is damaged")) << dialog.status().toStdString();
  EXPECT_EQ(fs::file_size(Out("blob.zip")), 256u * 1024u);
}

TEST_F(TresselDialogSim, AFailedRetrievalSaysWhy) {
  TestDialog& dialog = Ready({"--fault", "prepare-refused=3"});
  GetLogFiles(dialog, "logs.zip");
  ASSERT_TRUE(WaitForEnd(dialog));
  EXPECT_EQ(dialog.status(), "The instrument refused to prepare the log archive (status 3).");
  EXPECT_TRUE(dialog.button(tool::kItemGetLogFiles)->isEnabled());
  EXPECT_TRUE(dialog.bar()->isHidden());
  EXPECT_TRUE(FolderNames(out_.path()).empty());
}

TEST_F(TresselDialogSim, EscapeClosesTheDialogAndTheLink) {
  TestDialog& dialog = Ready();
  QTest::keyClick(dialog.focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(log_->closed) << "the link is destroyed when the dialog ends";
  EXPECT_TRUE(dialog.boxes.empty());
}

TEST_F(TresselDialogSim, EndingTheDialogDuringARetrievalIsPromptAndLeavesNoFile) {
  TestDialog& dialog = Ready({"--prepare-seconds", "5"});
  GetLogFiles(dialog, "logs.zip");
  // Wait until the instrument is preparing, so the worker is inside its polling.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Count("status") >= 1; }, kRetrievalLimitMs));

  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(dialog.button(tool::kItemDone), Qt::LeftButton);
  const qint64 elapsed = clock.elapsed();
  EXPECT_LT(elapsed, kPromptCloseMs);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(log_->closed);
  EXPECT_FALSE(log_->closedDuringRetrieval) << "a link in use is never destroyed";
  EXPECT_EQ(log_->retrievalsEnded.load(), 1);
  EXPECT_TRUE(FolderNames(out_.path()).empty());
}

// The same while the archive arrives and while it is checked (an archive crafted to
// expand far beyond its size, so that its check takes seconds). Once the whole archive is
// here the instrument may count its logs as uploaded: ending the dialog then cuts the
// check short but keeps the archive.
TEST_F(TresselDialogSim, EndingTheDialogAsTheArchiveArrivesOrIsCheckedIsPromptAndKeepsOnlyAWholeArchive) {
  testnet::TempDir crafted;
  const fs::path expanding = crafted.path() / "expanding.zip";
  testzip::WriteBytes(expanding, testzip::ExpandingArchive(4095, 60000));
  const struct Phase {
    const char* what;
    std::vector<std::string> sim;
    std::function<bool()> reached;
    bool kept = false;
  } phases[] = {
      {"downloading",
       {"--archive-bytes", "400M"},
       [&] {
         std::error_code ec;
         for (const auto& entry : fs::directory_iterator(out_.path(), ec)) {
           if (entry.path().extension() == ".part" && fs::file_size(entry.path(), ec) > (1u << 20)) return true;
         }
         return false;
       }},
      // Every byte written: the check has begun.
      {"checking",
       {"--archive-file", expanding.string()},
       [&] {
         std::error_code ec;
         for (const auto& entry : fs::directory_iterator(out_.path(), ec)) {
           if (entry.path().extension() == ".part" &&
               fs::file_size(entry.path(), ec) == fs::file_size(expanding, ec)) {
             return true;
           }
         }
         return false;
       },
       true},
  };
  for (const auto& phase : phases) {
    TestDialog& dialog = Ready(phase.sim);
    GetLogFiles(dialog, "logs.zip");
    ASSERT_TRUE(QTest::qWaitFor(phase.reached, kRetrievalLimitMs)) << phase.what;
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(dialog.button(tool::kItemDone), Qt::LeftButton);
    EXPECT_LT(clock.elapsed(), kPromptCloseMs) << phase.what;
    EXPECT_FALSE(dialog.isVisible()) << phase.what;
    EXPECT_TRUE(log_->closed) << phase.what;
    EXPECT_FALSE(log_->closedDuringRetrieval) << phase.what;
    EXPECT_EQ(FolderNames(out_.path()),
              phase.kept ? std::vector<std::string>{"logs.zip"} : std::vector<std::string>{})
        << phase.what;
    dialog_.reset();
    sim_.reset();
    log_ = std::make_shared<SessionLog>();
  }
}

}  // namespace
