#include "tool/dialog/win32/win32_view.h"

#include <commctrl.h>
#include <commdlg.h>
#include <cderr.h>

#include <cstring>

#include "platform/open_folder.h"
#include "platform/win32/win32_text.h"
#include "tool/words/output_name.h"

namespace tool::win32 {

namespace {

// The longest path the save dialog hands back, terminator included: the file name is
// split and joined in fixed parts that together hold at most this much.
constexpr DWORD kPathCapacity = MAX_PATH;
// Each refused name asks again; a user who keeps typing names that are too long is
// stopped after this many tries, as if they had cancelled.
constexpr int kPromptAttempts = 10;

}  // namespace

std::wstring Wide(const std::string& utf8) {
  std::wstring wide;
  if (platform::win32::Widen(utf8, &wide)) return wide;
  // Only invalid bytes reach this: convert leniently so the user still sees the text.
  const int length = static_cast<int>(utf8.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  wide.assign(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), needed);
  return wide;
}

std::wstring FilterFromBars(const char* bars) {
  std::wstring filter = Wide(bars != nullptr ? bars : "");
  for (wchar_t& c : filter) {
    if (c == L'|') c = L'\0';
  }
  // The list ends with an empty pair: "||" gives the two NULs; make sure of them.
  if (filter.size() < 2 || filter[filter.size() - 1] != L'\0' || filter[filter.size() - 2] != L'\0') {
    filter.push_back(L'\0');
    filter.push_back(L'\0');
  }
  return filter;
}

std::wstring MessageText(const std::string& text, const std::string& details) {
  // The message box has no details area of its own; the blank line keeps the sentence
  // apart, as a box's main instruction would stand.
  return Wide(details.empty() ? text : text + "\n\n" + details);
}

void Win32View::SetTitle(const std::string& title) { SetWindowTextW(dialog_, Wide(title).c_str()); }

void Win32View::SetItemText(int id, const std::string& text) {
  SetDlgItemTextW(dialog_, id, Wide(text).c_str());
}

void Win32View::EnableItem(int id, bool enabled) {
  const HWND item = Item(id);
  if (item == nullptr) return;
  // A control that loses its enabled state while it has the focus would leave the dialog
  // without keyboard focus; move it on to the next tab stop first.
  if (!enabled && GetFocus() == item) SendMessageW(dialog_, WM_NEXTDLGCTL, 0, FALSE);
  EnableWindow(item, enabled ? TRUE : FALSE);
}

void Win32View::ShowItem(int id, bool visible) {
  const HWND item = Item(id);
  if (item == nullptr) return;
  if (visible && id == kItemProgress) SendMessageW(item, PBM_SETSTATE, PBST_NORMAL, 0);
  ShowWindow(item, visible ? SW_SHOW : SW_HIDE);
}

bool Win32View::IsItemChecked(int id) { return IsDlgButtonChecked(dialog_, id) == BST_CHECKED; }

void Win32View::SetProgressBusy(bool busy) {
  const HWND bar = Item(kItemProgress);
  if (bar == nullptr) return;
  // The marquee style makes the bar an activity indicator; PBM_SETMARQUEE starts and
  // stops its animation (0: the control's default interval).
  const LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
  if (busy) {
    SetWindowLongPtrW(bar, GWL_STYLE, style | PBS_MARQUEE);
    SendMessageW(bar, PBM_SETMARQUEE, TRUE, 0);
  } else {
    SendMessageW(bar, PBM_SETMARQUEE, FALSE, 0);
    SetWindowLongPtrW(bar, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
    SendMessageW(bar, PBM_SETPOS, 0, 0);
  }
}

void Win32View::StartTimer(std::uint32_t id, std::uint32_t periodMs) {
  SetTimer(dialog_, static_cast<UINT_PTR>(id), periodMs, nullptr);
}

void Win32View::StopTimer(std::uint32_t id) { KillTimer(dialog_, static_cast<UINT_PTR>(id)); }

HWND Win32View::MessageOwner() const {
  return dialog_ != nullptr && IsWindowVisible(dialog_) ? dialog_ : nullptr;
}

void Win32View::ShowMessage(const std::string& text, const std::string& details) {
  const HWND owner = MessageOwner();
  // Alone, the box must come to the front by itself: no window of ours is there to.
  const UINT style = MB_OK | MB_ICONEXCLAMATION | (owner == nullptr ? MB_SETFOREGROUND : 0u);
  MessageBoxW(owner, MessageText(text, details).c_str(), caption_.c_str(), style);
}

std::optional<std::filesystem::path> Win32View::PromptForSaveFile(const std::filesystem::path& folder,
                                                                  const std::string& name) {
  const std::wstring filter = FilterFromBars(kSaveFilter);
  const std::wstring title = Wide(kSaveTitle);
  const std::wstring initialName = Wide(name);
  const std::wstring initialFolder = folder.native();
  for (int attempt = 0; attempt < kPromptAttempts; ++attempt) {
    // The default name, filled in (it always fits: an instrument's name has at most 63
    // characters); the dialog starts in `folder`.
    wchar_t file[kPathCapacity] = {};
    if (initialName.size() < kPathCapacity) initialName.copy(file, initialName.size());
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = dialog_;
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file;
    dialog.nMaxFile = kPathCapacity;
    dialog.lpstrTitle = title.c_str();
    dialog.lpstrInitialDir = initialFolder.empty() ? nullptr : initialFolder.c_str();
    dialog.lpstrDefExt = nullptr;  // no default extension: ".zip" is put in afterwards
    // The current system style, no read-only box, and the question before overwriting.
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_ENABLESIZING;
    if (GetSaveFileNameW(&dialog)) {
      std::filesystem::path chosen(file);
      // The name with ".zip" in place of its extension must still fit the same limit.
      if (ArchivePathFor(chosen).native().size() < kPathCapacity) return chosen;
    } else if (CommDlgExtendedError() != FNERR_BUFFERTOOSMALL) {
      return std::nullopt;  // cancelled, or the dialog could not be shown
    }
    MessageBoxW(dialog_, L"The file name is too long. Please choose a shorter name.", caption_.c_str(),
                MB_OK | MB_ICONEXCLAMATION);
  }
  return std::nullopt;
}

bool Win32View::ConfirmReplace(const std::filesystem::path& file) {
  // The save dialog's own question, asked about the name that is really written.
  const std::wstring text = file.filename().wstring() + L" already exists.\nDo you want to replace it?";
  return MessageBoxW(dialog_, text.c_str(), L"Confirm Save As", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) ==
         IDYES;
}

std::shared_ptr<const platform::OpenFolderResult> Win32View::OpenFolder(const std::filesystem::path& folder) {
  // The shell answers at once: the result is settled when this returns.
  auto result = std::make_shared<platform::OpenFolderResult>();
  platform::OpenFolder(folder, nullptr, result);
  return result;
}

void Win32View::PostQuit(int code) {
  quitCode_ = code;
  PostQuitMessage(code);
}

}  // namespace tool::win32
