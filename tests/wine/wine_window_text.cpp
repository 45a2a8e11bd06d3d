// The Windows side of the lane's looks at a window: what the Linux driver cannot see on the
// X display, because Wine draws a window's controls into the window itself. For every
// visible top-level window whose title is the argument, one line for the window and one
// for each window inside it (all depths), fields separated by tabs:
//   window <handle> <painted> <title>
//   item <id> <class> <enabled> <visible> <checked> <style> <painted> <focused> <text>
// painted: 1 when nothing of it waits for WM_PAINT (for the window: nor any visible
// window inside it); checked: BM_GETCHECK for buttons, 0 otherwise; style: GWL_STYLE in
// hex; focused: 1 for the one that has the keyboard focus of the window's thread. Texts
// are UTF-8 with backslash, tab, CR and LF written as \\, \t, \r and \n. Exit 0, also
// when no such window exists (then nothing is printed); 2 without a title.
//
// One look, and it ends: the driver runs it as often as it needs to, in the prefix and
// namespace of the program it looks at.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Another process's window answers WM_GETTEXT through the system's marshalling; a
// program that hangs must not hang the look.
constexpr UINT kAnswerLimitMs = 2000;

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
  if (needed > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), needed, nullptr, nullptr);
  return text;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::wstring TextOf(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kAnswerLimitMs, &length))
    return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_ABORTIFHUNG, kAnswerLimitMs, &copied)) {
    return {};
  }
  text.resize(static_cast<std::size_t>(copied) < text.size() ? static_cast<std::size_t>(copied) : 0);
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[128] = {};
  const int length = GetClassNameW(window, name, static_cast<int>(sizeof name / sizeof name[0]));
  return std::wstring(name, length > 0 ? static_cast<std::size_t>(length) : 0);
}

bool Painted(HWND window) { return GetUpdateRect(window, nullptr, FALSE) == 0; }

struct Look {
  std::wstring title;
  std::vector<HWND> windows;
};

// A title as the system keeps it: no message to every window of the desktop.
std::wstring TitleOf(HWND window) {
  wchar_t title[512] = {};
  const int length = GetWindowTextW(window, title, static_cast<int>(sizeof title / sizeof title[0]));
  return std::wstring(title, length > 0 ? static_cast<std::size_t>(length) : 0);
}

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM context) {
  auto* look = reinterpret_cast<Look*>(context);
  if (IsWindowVisible(window) && TitleOf(window) == look->title) look->windows.push_back(window);
  return TRUE;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM context) {
  reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
  return TRUE;
}

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void Describe(HWND window) {
  std::vector<HWND> children;
  EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&children));
  bool painted = Painted(window);
  for (HWND child : children) painted = painted && (!IsWindowVisible(child) || Painted(child));

  GUITHREADINFO thread{};
  thread.cbSize = sizeof thread;
  HWND focus = nullptr;
  if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread)) focus = thread.hwndFocus;
  char handle[32];
  std::snprintf(handle, sizeof handle, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
  Print(std::string("window\t") + handle + "\t" + (painted ? "1" : "0") + "\t" +
        Escaped(Utf8(TitleOf(window))));

  for (HWND child : children) {
    const std::wstring name = ClassOf(child);
    DWORD_PTR checked = 0;
    if (_wcsicmp(name.c_str(), L"Button") == 0) {
      SendMessageTimeoutW(child, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, kAnswerLimitMs, &checked);
    }
    char style[16];
    std::snprintf(style, sizeof style, "%lx", static_cast<unsigned long>(GetWindowLongPtrW(child, GWL_STYLE)));
    Print("item\t" + std::to_string(GetDlgCtrlID(child)) + "\t" + Escaped(Utf8(name)) + "\t" +
          (IsWindowEnabled(child) ? "1" : "0") + "\t" + (IsWindowVisible(child) ? "1" : "0") + "\t" +
          std::to_string(static_cast<unsigned>(checked)) + "\t" + style + "\t" + (Painted(child) ? "1" : "0") +
          "\t" + (child == focus ? "1" : "0") + "\t" + Escaped(Utf8(TextOf(child))));
  }
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // LF only: the driver reads lines
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count != 2) {
    std::fputs("usage: wine_window_text TITLE\n", stderr);
    return 2;
  }
  Look look;
  look.title = args[1];
  LocalFree(args);
  EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&look));
  for (HWND window : look.windows) Describe(window);
  std::fflush(stdout);
  return 0;
}
