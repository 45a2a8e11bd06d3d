#pragma once
// The main dialog's Qt view. It lays out template 102 from dialog units with the dialog
// font's metrics, renders what the controller (CTresselDlg) asks through DialogView, and
// forwards the user's actions and the timer to it; it decides nothing itself.
//
// Life: construct, InitDialog() (start-up, before the window is ever shown), then show
// or exec only when it returned true. While start-up has failed the window refuses to
// become visible, so a failed start-up is never seen, not even for a moment. "Done" and
// Escape end the dialog; the title bar offers no close button and a close request from
// the window manager is ignored. Ending the dialog cancels a running retrieval, waits
// for the worker and closes the link (CTresselDlg::OnDestroy) after the window is gone.
//
// Everything runs on the UI thread.
#include <QDialog>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tool/dialog/main_dialog.h"
#include "tool/dialog/qt/dialog_layout.h"

class QCloseEvent;
class QMessageBox;
class QTimer;

namespace tool {

class TresselDialog : public QDialog, public DialogView {
  Q_OBJECT

 public:
  explicit TresselDialog(std::unique_ptr<InstrumentSession> session, QWidget* parent = nullptr);
  ~TresselDialog() override;

  // OnInitDialog. False when start-up failed: its message has been shown, the window
  // stays hidden and quitCode() is what the program ends with.
  bool InitDialog();
  // The code of the posted quit: 1 cannot connect, 3 software too old, 0 otherwise.
  int quitCode() const { return quitCode_; }

  CTresselDlg& controller() { return *controller_; }
  // The template item with this identifier (kItemGroupBox for the group box); null for
  // an unknown one.
  QWidget* item(int id) const;
  const DialogMetrics& metrics() const { return metrics_; }

  // The caption of every message box: the executable's name without its extension.
  static QString ApplicationCaption();

  // DialogView
  void SetTitle(const std::string& title) override;
  void SetItemText(int id, const std::string& text) override;
  void EnableItem(int id, bool enabled) override;
  void ShowItem(int id, bool visible) override;
  bool IsItemChecked(int id) override;
  void SetProgressBusy(bool busy) override;
  void StartTimer(std::uint32_t id, std::uint32_t periodMs) override;
  void StopTimer(std::uint32_t id) override;
  void ShowMessage(const std::string& text, const std::string& details) override;
  std::optional<std::filesystem::path> PromptForSaveFile(const std::filesystem::path& folder,
                                                         const std::string& name) override;
  bool ConfirmReplace(const std::filesystem::path& file) override;
  std::shared_ptr<const platform::OpenFolderResult> OpenFolder(const std::filesystem::path& folder) override;
  void PostQuit(int code) override;

  // Holds the window back while start-up has failed.
  void setVisible(bool visible) override;
  // "Done" (accept) and Escape (reject) end here.
  void done(int result) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

  // Seams for tests, where a modal box or file dialog would wait for a user who is not
  // there. RunMessageBox returns the button pressed (a QMessageBox::StandardButton);
  // RunSaveDialog returns the chosen name, empty when cancelled; `start` is the folder
  // and name it opens with.
  virtual int RunMessageBox(QMessageBox& box);
  virtual QString RunSaveDialog(const QString& title, const QString& filter, const QString& start);

 private:
  void CreateItems();

  DialogMetrics metrics_;
  std::map<int, QWidget*> items_;  // owned by the dialog as their parent
  std::map<std::uint32_t, QTimer*> timers_;
  int quitCode_ = 0;
  bool ending_ = false;  // set by done(): the one way the dialog closes
  // Last, so that it goes first: its OnDestroy may still stop a timer of ours.
  std::unique_ptr<CTresselDlg> controller_;
};

}  // namespace tool
