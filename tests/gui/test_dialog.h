#pragma once
// The dialog as the GUI tests drive it: the real view with its two seams replaced, so
// that no modal box or file dialog waits for a user. Message boxes are recorded and
// answered at once; the save prompt returns what the test set. A session wrapper records
// the order of the retrieval and the link's closing.
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

#include "tool/instrument_session.h"
#include "tool/qt/tressel_dialog.h"

namespace guitest {

struct RecordedBox {
  QString caption;
  QString text;
  QMessageBox::StandardButtons buttons;
  bool hasParent = false;
};

class TestDialog : public tool::TresselDialog {
 public:
  using tool::TresselDialog::TresselDialog;

  std::vector<RecordedBox> boxes;
  int shows = 0;  // show events the window received
  // The save prompt's answer (empty: cancelled), and what it was asked with.
  QString saveAnswer;
  int prompts = 0;
  QString promptTitle, promptFilter;
  // The answer to a Yes/No question.
  QMessageBox::StandardButton replaceAnswer = QMessageBox::No;

  QLineEdit* edit(int id) const { return qobject_cast<QLineEdit*>(item(id)); }
  QPushButton* button(int id) const { return qobject_cast<QPushButton*>(item(id)); }
  QCheckBox* checkBox() const { return qobject_cast<QCheckBox*>(item(tool::kItemIncludePrevious)); }
  QProgressBar* bar() const { return qobject_cast<QProgressBar*>(item(tool::kItemProgress)); }
  QString status() const { return edit(tool::kItemStatusLine)->text(); }

 protected:
  int RunMessageBox(QMessageBox& box) override {
    boxes.push_back({box.windowTitle(), box.text(), box.standardButtons(), box.parentWidget() != nullptr});
    return (box.standardButtons() & QMessageBox::Yes) ? replaceAnswer : QMessageBox::Ok;
  }
  QString RunSaveDialog(const QString& title, const QString& filter) override {
    ++prompts;
    promptTitle = title;
    promptFilter = filter;
    return saveAnswer;
  }
  void showEvent(QShowEvent* event) override {
    ++shows;
    tool::TresselDialog::showEvent(event);
  }
};

// What happened to the session, written from the UI and the worker thread.
struct SessionLog {
  std::atomic<int> retrievals{0};
  std::atomic<int> retrievalsEnded{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> closedDuringRetrieval{false};
};

class ObservedSession : public tool::InstrumentSession {
 public:
  ObservedSession(std::unique_ptr<tool::InstrumentSession> inner, std::shared_ptr<SessionLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  tool::SessionStart Start() override { return inner_->Start(); }
  tool::RetrievalOutcome Retrieve(const tool::RetrievalOptions& options) override {
    ++log_->retrievals;
    tool::RetrievalOutcome outcome = inner_->Retrieve(options);
    ++log_->retrievalsEnded;
    return outcome;
  }
  void Close() override {
    if (log_->retrievals != log_->retrievalsEnded) log_->closedDuringRetrieval = true;
    inner_->Close();
    log_->closed = true;
  }

 private:
  std::unique_ptr<tool::InstrumentSession> inner_;
  std::shared_ptr<SessionLog> log_;
};

}  // namespace guitest
