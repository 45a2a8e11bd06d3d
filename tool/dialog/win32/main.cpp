// tressel.exe: the native dialog. Start-up connects before the dialog is ever shown; a
// failure shows one message box and ends the program with the fatal code, without the
// dialog appearing even for a moment.
#include <windows.h>
#include <commctrl.h>

#include <memory>
#include <string>

#include "platform/process.h"
#include "tool/dialog/dialog_template.h"
#include "tool/instrument_session.h"
#include "tool/dialog/main_dialog.h"
#include "tool/dialog/win32/win32_view.h"

namespace {

using tool::win32::Win32View;

struct Application {
  explicit Application(std::wstring caption) : view(std::move(caption)) {}
  Win32View view;
  std::unique_ptr<tool::CTresselDlg> dialog;
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
};

// The executable's base name ("tressel"), the caption of every message box.
std::wstring ApplicationName() {
  const auto path = platform::ExecutablePath();
  if (path && !path->stem().empty()) return path->stem().wstring();
  return L"tressel";
}

HICON LoadApplicationIcon(HINSTANCE instance, int widthMetric, int heightMetric) {
  return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(tool::kIconId), IMAGE_ICON,
                                       GetSystemMetrics(widthMetric), GetSystemMetrics(heightMetric),
                                       LR_DEFAULTCOLOR));
}

// A minimised dialog draws its icon centred over the icon background.
void PaintMinimised(HWND window, HICON icon) {
  PAINTSTRUCT paint{};
  const HDC dc = BeginPaint(window, &paint);
  SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client{};
  GetClientRect(window, &client);
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, icon);
  EndPaint(window, &paint);
}

bool OnInitDialog(HWND window, Application& app) {
  app.view.Attach(window);
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(app.bigIcon));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(app.smallIcon));
  // The dialog ends through "Done" or Escape; the Close command and the title bar's close
  // button are greyed.
  if (const HMENU menu = GetSystemMenu(window, FALSE)) EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  SendDlgItemMessageW(window, tool::kItemProgress, PBM_SETRANGE32, 0, tool::kProgressMax);
  return app.dialog->OnInitDialog();
}

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* app = reinterpret_cast<Application*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    // TRUE: the dialog manager gives the focus to the first tab stop. FALSE after a failed
    // start-up: the window is never shown, so nothing takes the focus.
    return OnInitDialog(window, *app) ? TRUE : FALSE;
  }
  auto* app = reinterpret_cast<Application*>(GetWindowLongPtrW(window, DWLP_USER));
  if (app == nullptr || !app->dialog) return FALSE;  // messages before WM_INITDIALOG
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:      // item 1, "Done"
        case IDCANCEL:  // Escape
          EndDialog(window, LOWORD(wParam));
          return TRUE;
        case tool::kItemGetLogFiles:
          if (HIWORD(wParam) == BN_CLICKED) app->dialog->OnGetLogFiles();
          return TRUE;
        case tool::kItemOpenFolder:
          if (HIWORD(wParam) == BN_CLICKED) app->dialog->OnOpenContainingFolder();
          return TRUE;
        default:
          return FALSE;
      }
    case WM_TIMER:
      app->dialog->OnTimer(static_cast<std::uint32_t>(wParam));
      return FALSE;  // every timer message goes on to the default handling as well
    case WM_WINDOWPOSCHANGING:
      // A dialog whose start-up failed is never shown, not even while the quit request
      // makes its way through the queue.
      if (!app->dialog->mayShow())
        reinterpret_cast<WINDOWPOS*>(lParam)->flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
      return FALSE;
    case WM_PAINT:
      if (!IsIconic(window)) return FALSE;
      PaintMinimised(window, app->bigIcon);
      return TRUE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(app->bigIcon);
    case WM_DESTROY:
      // Stops the worker, then disconnects and destroys the link.
      app->dialog->OnDestroy();
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/, int /*show*/) {
  // The common controls of the version the manifest asks for, progress bar included.
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);

  Application app(ApplicationName());
  app.bigIcon = LoadApplicationIcon(instance, SM_CXICON, SM_CYICON);
  app.smallIcon = LoadApplicationIcon(instance, SM_CXSMICON, SM_CYSMICON);
  app.dialog = std::make_unique<tool::CTresselDlg>(app.view, tool::MakeTcpSession());

  const INT_PTR ended = DialogBoxParamW(instance, MAKEINTRESOURCEW(tool::kTemplateId), nullptr, DialogProc,
                                        reinterpret_cast<LPARAM>(&app));
  app.dialog.reset();  // closes the link if the dialog did not get to do it
  if (app.bigIcon != nullptr) DestroyIcon(app.bigIcon);
  if (app.smallIcon != nullptr) DestroyIcon(app.smallIcon);
  // The program ends with the dialog; a failed start-up ends with its fatal code, and a
  // dialog that could not be created at all (no display) like a failed connection.
  if (ended == -1 && !app.view.quitCode()) return tool::SessionStart::kCannotConnect;
  return app.view.quitCode().value_or(0);
}
