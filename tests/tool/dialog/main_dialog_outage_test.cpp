// The dialog when the instrument goes away during a retrieval: the controller runs the real
// retrieval (polls, download, words) over a scripted link, so what the user sees is what
// the shared retrieval decided, not what a stand-in session says.
#include "tool/dialog/main_dialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/netns.h"
#include "tests/support/recorded_view.h"
#include "tests/support/retrieval_doubles.h"
#include "tests/support/scripted_link.h"
#include "tests/support/scripted_session.h"
#include "tests/support/wait_until.h"

namespace {

// A ready instrument.
tool::SessionStart Ready() {
  tool::SessionStart start;
  start.fatal = tool::SessionStart::kReady;
  start.software = {4, 110, 2};
  start.connectionText = "Connected to QX1 at 198.51.100.2 - [v4.110.2  v1.05]";
  return start;
}

class DialogOutage : public ::testing::Test {
 protected:
  // Starts the dialog, clicks "Get Log Files" and ticks the timer until the retrieval
  // (the shared one over link_, with the download given) ends (bounded); false when it
  // did not end.
  bool RetrieveWith(tool::ArchiveDownloader download) {
    instrument_.AddStart(Ready());
    instrument_.AddRetrieval(testsession::RetrievesOver(link_, std::move(download)));
    dialog_ = std::make_unique<tool::CTresselDlg>(view_, instrument_.MakeSession());
    if (!dialog_->OnInitDialog()) return false;
    view_.answer = dir_.path() / "logs.zip";
    dialog_->OnGetLogFiles();
    return testwait::WaitUntil([&] {
      dialog_->OnTimer(tool::kRetrievalTimerId);
      return !dialog_->retrieving();
    });
  }

  testnet::TempDir dir_;
  testlink::ScriptedLink link_;
  testsession::ScriptedInstrument instrument_;
  testdialog::RecordedView view_;
  std::unique_ptr<tool::CTresselDlg> dialog_;
};

// The cable is pulled while the instrument prepares: the status byte of the last reply said
// "preparing", and the poll after it gets no reply. The dialog ends the retrieval as the
// failure it is and offers "Get Log Files" again, instead of "preparing" for ever.
TEST_F(DialogOutage, AnInstrumentThatStopsAnsweringWhilePreparingEndsTheRetrieval) {
  link_.AddReply({0x1D, 0});
  link_.AddReply({0x18, 7});
  // and then nothing: every later request goes unanswered
  ASSERT_TRUE(RetrieveWith(testretrieval::DeliveringBytes(testretrieval::GoodArchive())))
      << "still retrieving: " << view_.texts[tool::kItemStatusLine];
  EXPECT_EQ(view_.texts[tool::kItemStatusLine], "The instrument stopped answering.");
  EXPECT_TRUE(view_.enabled[tool::kItemGetLogFiles]);
  EXPECT_EQ(link_.requests().size(), 3u) << "prepare, the poll answered 7, the poll not answered";
  EXPECT_TRUE(view_.messages.empty());
}

// A download cut off part way: the instrument may already count the logs as uploaded, and
// the dialog names its own way to get them again.
TEST_F(DialogOutage, ACutOffDownloadSaysHowToGetTheLogsAgainInTheDialog) {
  testretrieval::Ready(link_);
  const tool::ArchiveDownloader cutOff = [](const ilink::DownloadSink& sink, const std::atomic<bool>*) {
    const std::uint8_t part[] = {'P', 'K', 3, 4};
    return sink(part, sizeof part) ? ilink::kDownloadNoFrame : ilink::kDownloadWriteFailed;
  };
  ASSERT_TRUE(RetrieveWith(cutOff));
  EXPECT_EQ(
      view_.texts[tool::kItemStatusLine],
      "The download was cut off after 4 bytes; nothing was saved. The instrument may already count these logs as "
      "uploaded: get them again with \"Include Previously Uploaded Logs\" ticked.");
  EXPECT_TRUE(view_.enabled[tool::kItemGetLogFiles]);
}

}  // namespace
