#pragma once
// The native Win32 view of the main dialog: template 102 from the resource script, driven
// by tool::CTresselDlg. The view only renders and forwards; every method runs on the
// dialog's thread (the one that runs the modal loop).
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tool/dialog/main_dialog.h"

namespace tool::win32 {

class Win32View final : public DialogView {
 public:
  // caption: the executable's base name, for every message box.
  explicit Win32View(std::wstring caption) : caption_(std::move(caption)) {}

  // The dialog window, once WM_INITDIALOG has arrived.
  void Attach(HWND dialog) { dialog_ = dialog; }
  HWND window() const { return dialog_; }
  // The exit code of a quit that PostQuit requested; nothing when none was.
  std::optional<int> quitCode() const { return quitCode_; }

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

 private:
  HWND Item(int id) const { return GetDlgItem(dialog_, id); }
  // Message boxes belong to the dialog once it is on screen; before that (a failed
  // start-up, where the dialog is never shown) they stand alone.
  HWND MessageOwner() const;

  std::wstring caption_;
  HWND dialog_ = nullptr;
  std::optional<int> quitCode_;
};

// Text for the wide calls; text that is not valid UTF-8 shows as U+FFFD rather than not
// at all.
std::wstring Wide(const std::string& utf8);

// The save dialog's filter from the "Name|pattern|...||" form: each '|' becomes a NUL.
std::wstring FilterFromBars(const char* bars);

// A message box's text: the sentence, and its details as a second paragraph.
std::wstring MessageText(const std::string& text, const std::string& details);

}  // namespace tool::win32
