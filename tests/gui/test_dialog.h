#pragma once
// The dialog as the GUI tests drive it: the real view with its two seams replaced, so
// that no modal box or file dialog waits for a user. Message boxes are recorded and
// answered at once; the save prompt returns what the test set. The sessions they give it
// are the doubles in tests/support (scripted_session.h, observed_session.h).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTest>
#include <QString>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "tool/dialog/qt/tressel_dialog.h"

namespace guitest {

struct RecordedBox {
  QString caption;
  QString text;
  QString details;  // the box's detailed text
  QMessageBox::StandardButtons buttons;
  bool hasParent = false;
};

class TestDialog : public tool::TresselDialog {
 public:
  using tool::TresselDialog::TresselDialog;

  std::vector<RecordedBox> boxes;
  int shows = 0;  // show events the window received
  // The save prompt's answer (empty: cancelled), and what it was asked with (`promptStart`:
  // the folder and name it opens with).
  QString saveAnswer;
  int prompts = 0;
  QString promptTitle, promptFilter, promptStart;
  // Called with each message box, shown, before it is answered (screenshots).
  std::function<void(QMessageBox&)> onBox;
  // The answer to a Yes/No question.
  QMessageBox::StandardButton replaceAnswer = QMessageBox::No;

  QLineEdit* edit(int id) const { return qobject_cast<QLineEdit*>(item(id)); }
  QPushButton* button(int id) const { return qobject_cast<QPushButton*>(item(id)); }
  QCheckBox* checkBox() const { return qobject_cast<QCheckBox*>(item(tool::kItemIncludePrevious)); }
  QProgressBar* bar() const { return qobject_cast<QProgressBar*>(item(tool::kItemProgress)); }
  QString status() const { return edit(tool::kItemStatusLine)->text(); }

 protected:
  int RunMessageBox(QMessageBox& box) override {
    boxes.push_back({box.windowTitle(), box.text(), box.detailedText(), box.standardButtons(),
                     box.parentWidget() != nullptr});
    if (onBox) onBox(box);
    return (box.standardButtons() & QMessageBox::Yes) ? replaceAnswer : QMessageBox::Ok;
  }
  QString RunSaveDialog(const QString& title, const QString& filter, const QString& start) override {
    ++prompts;
    promptTitle = title;
    promptFilter = filter;
    promptStart = start;
    return saveAnswer;
  }
  void showEvent(QShowEvent* event) override {
    ++shows;
    tool::TresselDialog::showEvent(event);
  }
};

// Pictures of the dialog for people to look at, named in the test's output. On a real
// display (the Xvfb run) the picture is the screen's, window frame excluded; elsewhere
// Qt renders the widget itself.
inline void SaveArtifact(QWidget& widget, const char* name) {
  const QString folder = qEnvironmentVariableIsEmpty("TRESSEL_GUI_ARTIFACT_DIR")
                             ? QStringLiteral(TRESSEL_GUI_ARTIFACTS)
                             : qEnvironmentVariable("TRESSEL_GUI_ARTIFACT_DIR");
  QDir().mkpath(folder);
  const QString path = folder + QStringLiteral("/") + QString::fromUtf8(name);
  QPixmap picture;
  if (QGuiApplication::platformName() == QStringLiteral("xcb") && widget.screen() != nullptr) {
    QCoreApplication::processEvents();  // let the last change reach the screen
    picture = widget.screen()->grabWindow(widget.winId());
  }
  if (picture.isNull()) picture = widget.grab();
  EXPECT_TRUE(picture.save(path)) << path.toStdString();
  std::printf("artifact: %s\n", path.toLocal8Bit().constData());
}

// What assistive technology reads of an item: Qt's accessibility interface, which its
// AT-SPI bridge serves over D-Bus on Linux desktops.
inline QString AccessibleText(QWidget* widget) {
  QAccessibleInterface* item = QAccessible::queryAccessibleInterface(widget);
  if (item == nullptr) return QStringLiteral("(no accessible interface)");
  const QString value = item->text(QAccessible::Value);
  return value.isEmpty() ? item->text(QAccessible::Name) : value;
}
inline bool AccessiblyDisabled(QWidget* widget) {
  QAccessibleInterface* item = QAccessible::queryAccessibleInterface(widget);
  return item != nullptr && item->state().disabled;
}

// A message box as the user sees it with "Show Details..." pressed, as a picture.
inline void SaveBoxWithDetails(QMessageBox& box, const char* name) {
  box.show();
  for (QAbstractButton* button : box.buttons()) {
    if (box.buttonRole(button) == QMessageBox::ActionRole) button->click();  // "Show Details..."
  }
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
  QTest::qWait(200);  // the details area's layout
  SaveArtifact(box, name);
  box.hide();
}

}  // namespace guitest
