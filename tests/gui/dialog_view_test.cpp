// The Qt view without an instrument: template 102 in pixels, the items' initial states and
// tab order, the title bar, the save prompt's texts, the question about a replaced
// extension, and the ways the dialog may and may not end. A scripted session stands in
// for the link; the tests against ardo-sim are in tressel_dialog_test.cpp.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QPixmap>
#include <QTest>
#include <QTimer>

#include <fstream>

#include "tests/gui/test_dialog.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_session.h"
#include "tool/dialog/qt/dialog_layout.h"
#include "tool/dialog/qt/file_filter.h"
#include "tool/dialog/qt/tressel_app.h"

namespace {

namespace fs = std::filesystem;
using guitest::TestDialog;
using tool::SessionStart;

constexpr const char* kConnectionLine = "Connected to QX1 at 198.51.100.2 - [v4.110.2  v1.05]";

// A start as the instrument gives it: ready with its connection line, or failed.
SessionStart StartAs(SessionStart::Fatal fatal) {
  SessionStart start;
  start.fatal = fatal;
  if (fatal == SessionStart::kReady) start.connectionText = kConnectionLine;
  return start;
}

class DialogView : public ::testing::Test {
 protected:
  std::unique_ptr<TestDialog> Make(SessionStart::Fatal fatal = SessionStart::kReady) {
    instrument_.AddStart(StartAs(fatal));
    return std::make_unique<TestDialog>(instrument_.MakeSession());
  }
  testsession::ScriptedInstrument instrument_;
};

TEST(DialogLayout, DialogUnitsBecomePixelsAsWindowsConvertsThem) {
  // "MS Shell Dlg" 8 pt at 96 dpi on Windows: base units 6 x 13.
  const tool::DialogMetrics metrics{6, 13};
  EXPECT_EQ(tool::ClientSize(metrics), QSize(485, 255));
  const std::map<int, QRect> expected = {
      {tool::kItemDone, QRect(399, 221, 75, 23)},
      {tool::kItemGroupBox, QRect(11, 11, 464, 86)},
      {tool::kItemConnectionLine, QRect(33, 31, 419, 23)},
      {tool::kItemStatusLine, QRect(33, 62, 419, 23)},
      {tool::kItemGetLogFiles, QRect(33, 159, 200, 34)},
      {tool::kItemProgress, QRect(11, 114, 464, 23)},
      {tool::kItemOpenFolder, QRect(252, 159, 200, 34)},
      {tool::kItemIncludePrevious, QRect(42, 206, 185, 16)},
  };
  for (const tool::TemplateItem& item : tool::kDialogItems) {
    EXPECT_EQ(tool::ItemRect(item, metrics), expected.at(item.id)) << item.id;
  }
  // A larger font scales the whole dialog.
  EXPECT_EQ(tool::ClientSize({8, 16}), QSize(646, 314));
}

TEST(DialogLayout, SaveFilterInQtsForm) {
  EXPECT_EQ(tool::QtFileFilter(tool::kSaveFilter), "ZIP Files (*.zip);;All Files (*.*)");
  EXPECT_EQ(tool::QtFileFilter("Archives|*.zip;*.ZIP||"), "Archives (*.zip *.ZIP)");
  EXPECT_EQ(tool::QtFileFilter(""), "");
}

TEST_F(DialogView, ItemsSitWhereTheTemplateSaysInTheDialogFontsUnits) {
  auto dialog = Make();
  const tool::DialogMetrics metrics = dialog->metrics();
  // The metrics are the dialog font's own, whatever family stands in for "MS Shell Dlg".
  const tool::DialogMetrics own = tool::MetricsOf(dialog->font());
  EXPECT_EQ(metrics.averageCharWidth, own.averageCharWidth);
  EXPECT_EQ(metrics.charHeight, own.charHeight);
  EXPECT_GT(metrics.averageCharWidth, 2);
  EXPECT_GT(metrics.charHeight, 6);
  EXPECT_EQ(dialog->font().pointSize(), tool::kDialogFontPoints);

  EXPECT_EQ(dialog->size(), tool::ClientSize(metrics));
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize()) << "the dialog has a fixed size";
  for (const tool::TemplateItem& item : tool::kDialogItems) {
    ASSERT_NE(dialog->item(item.id), nullptr) << item.id;
    EXPECT_EQ(dialog->item(item.id)->geometry(), tool::ItemRect(item, metrics)) << item.id;
    EXPECT_EQ(dialog->item(item.id)->parentWidget(), dialog.get()) << item.id;
  }
}

TEST_F(DialogView, InitialStatesTabOrderAndTitleBar) {
  auto dialog = Make();
  ASSERT_TRUE(dialog->InitDialog());
  dialog->show();

  EXPECT_TRUE(dialog->button(tool::kItemDone)->isDefault());
  EXPECT_EQ(dialog->button(tool::kItemDone)->text(), "Done");
  EXPECT_EQ(qobject_cast<QGroupBox*>(dialog->item(tool::kItemGroupBox))->title(), "Instrument");
  for (const int id : {tool::kItemConnectionLine, tool::kItemStatusLine}) {
    EXPECT_TRUE(dialog->edit(id)->isReadOnly()) << id;
    EXPECT_EQ(dialog->edit(id)->alignment() & Qt::AlignHCenter, Qt::AlignHCenter) << id;
    EXPECT_TRUE(dialog->edit(id)->hasFrame()) << id;
  }
  EXPECT_EQ(dialog->bar()->minimum(), 0);
  EXPECT_EQ(dialog->bar()->maximum(), 100);
  EXPECT_TRUE(dialog->bar()->isHidden());
  EXPECT_FALSE(dialog->checkBox()->isChecked());
  EXPECT_EQ(dialog->checkBox()->text(), "Include Previously Uploaded Logs");
  EXPECT_FALSE(dialog->button(tool::kItemOpenFolder)->isEnabled());
  EXPECT_EQ(dialog->button(tool::kItemOpenFolder)->text(), "Open Containing Folder");

  // Tab order: the template's order over its tab stops; the group box and the bar are none.
  std::vector<int> chain;
  QWidget* widget = dialog->item(tool::kItemDone);
  for (int guard = 0; guard < 64; ++guard) {
    for (const tool::TemplateItem& item : tool::kDialogItems) {
      if (dialog->item(item.id) == widget && widget->focusPolicy() != Qt::NoFocus) chain.push_back(item.id);
    }
    widget = widget->nextInFocusChain();
    if (widget == dialog->item(tool::kItemDone)) break;
  }
  EXPECT_EQ(chain, (std::vector<int>{1, 1000, 1001, 1002, 1004, 1005}));
  EXPECT_EQ(dialog->item(tool::kItemGroupBox)->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(dialog->item(tool::kItemProgress)->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(dialog->focusWidget(), dialog->item(tool::kItemDone));

  // Caption and window menu; no minimise, maximise or close button.
  const Qt::WindowFlags flags = dialog->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(dialog->windowIcon().pixmap(32, 32).isNull()) << "the icon is compiled in and renders";
  EXPECT_TRUE(dialog->windowIcon().pixmap(128, 128).save(QStringLiteral(TRESSEL_GUI_ARTIFACTS "/icon.png")));
}

TEST_F(DialogView, ACloseRequestFromTheWindowManagerIsRefused) {
  auto dialog = Make();
  ASSERT_TRUE(dialog->InitDialog());
  dialog->show();
  EXPECT_FALSE(dialog->close());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(instrument_.Closes(), 0) << "the link stays";

  // "Done" ends it, and the link goes with it.
  QTest::mouseClick(dialog->button(tool::kItemDone), Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(instrument_.Closes(), 1);
}

TEST_F(DialogView, EscapeEndsTheModalLoop) {
  auto dialog = Make();
  // The modal loop is the program's own; Escape is pressed once it runs, and a second
  // timer guards against a loop that does not end.
  TestDialog* raw = dialog.get();
  QTimer::singleShot(0, raw, [raw] {
    QTest::keyClick(raw->focusWidget() != nullptr ? raw->focusWidget() : raw, Qt::Key_Escape);
  });
  QTimer::singleShot(10000, raw, [raw] { raw->done(42); });
  EXPECT_EQ(tool::RunModal(*dialog), 0);
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  EXPECT_EQ(dialog->shows, 1);
  EXPECT_EQ(instrument_.Closes(), 1);
  EXPECT_TRUE(dialog->boxes.empty());
}

TEST_F(DialogView, FailedStartUpShowsItsMessageAndNeverTheWindow) {
  struct Case {
    SessionStart::Fatal fatal;
    const char* message;
  } cases[] = {
      {SessionStart::kCannotConnect, "Can't connect to instrument."},
      {SessionStart::kTooOld, "Instrument Software is too old to support Log File Upload."},
  };
  for (const Case& c : cases) {
    auto dialog = Make(c.fatal);
    TestDialog* raw = dialog.get();
    QTimer::singleShot(10000, raw, [raw] { raw->done(42); });  // guard: no modal loop may run
    EXPECT_EQ(tool::RunModal(*dialog), static_cast<int>(c.fatal));
    ASSERT_EQ(dialog->boxes.size(), 1u) << c.message;
    EXPECT_EQ(dialog->boxes[0].text, c.message);
    EXPECT_EQ(dialog->boxes[0].caption, "dialog_view_test") << "the executable's base name";
    EXPECT_EQ(dialog->boxes[0].buttons, QMessageBox::Ok);
    EXPECT_FALSE(dialog->boxes[0].hasParent) << "the box stands on its own";
    dialog->show();  // what the framework would do after start-up: held back
    EXPECT_EQ(dialog->shows, 0);
    EXPECT_FALSE(dialog->isVisible());
  }
}

TEST_F(DialogView, ThePromptAndTheQuestionAboutAReplacedExtension) {
  testnet::TempDir folder;
  std::ofstream(folder.path() / "logs.zip") << "last week's archive";
  auto dialog = Make();
  ASSERT_TRUE(dialog->InitDialog());
  dialog->show();

  // Cancelled: nothing changes.
  QTest::mouseClick(dialog->button(tool::kItemGetLogFiles), Qt::LeftButton);
  EXPECT_EQ(dialog->prompts, 1);
  EXPECT_EQ(dialog->promptTitle, "Please Specify Output Name");
  EXPECT_EQ(dialog->promptFilter, "ZIP Files (*.zip);;All Files (*.*)");
  EXPECT_EQ(dialog->status(), "Connected");

  // "logs.txt" is written as "logs.zip", which exists: asked, and "No" starts nothing.
  dialog->saveAnswer = QString::fromStdString((folder.path() / "logs.txt").string());
  dialog->replaceAnswer = QMessageBox::No;
  QTest::mouseClick(dialog->button(tool::kItemGetLogFiles), Qt::LeftButton);
  ASSERT_EQ(dialog->boxes.size(), 1u);
  EXPECT_EQ(dialog->boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_TRUE(dialog->boxes[0].text.contains("logs.zip")) << dialog->boxes[0].text.toStdString();
  EXPECT_EQ(dialog->status(), "Connected");
  EXPECT_TRUE(dialog->button(tool::kItemGetLogFiles)->isEnabled());
  EXPECT_TRUE(dialog->bar()->isHidden());
  EXPECT_EQ(instrument_.RetrievalCount(), 0u);

  // "Yes" starts the retrieval.
  instrument_.AddRetrieval(testsession::Ends({}));
  dialog->replaceAnswer = QMessageBox::Yes;
  QTest::mouseClick(dialog->button(tool::kItemGetLogFiles), Qt::LeftButton);
  EXPECT_EQ(dialog->boxes.size(), 2u);
  EXPECT_EQ(dialog->status(), "Retrieving Log Files");
  EXPECT_FALSE(dialog->button(tool::kItemGetLogFiles)->isEnabled());
  EXPECT_FALSE(dialog->bar()->isHidden());
  EXPECT_EQ(dialog->bar()->maximum(), 0) << "a busy bar: the archive's size is unknown";
  dialog->reject();
}

}  // namespace
