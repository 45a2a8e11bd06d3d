/*
 * Converts text between UTF-8 and UTF-16 with Win32's two-pass calls, which measure first and then
 * fill a buffer of exactly that size. It also turns a Win32 error code into message text: fixed
 * POSIX wording for a few common file errors, otherwise the system's own message trimmed at its
 * end, with "error N" when there is none. CallFailed puts the call's name in front of that text.
 */
#include "platform/win32/win32_text.h"

#include <windows.h>

#include <climits>

namespace platform::win32 {

bool Widen(std::string_view utf8, std::wstring* wide) {
  if (wide == nullptr) return false;
  wide->clear();
  if (utf8.empty()) return true;
  // The Win32 conversion calls take an int length, so a longer input is refused rather than cut.
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int length = static_cast<int>(utf8.size());
  // This first call, with no buffer, only measures. MB_ERR_INVALID_CHARS makes ill-formed UTF-8
  // return 0 instead of replacement characters.
  const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  wide->resize(static_cast<std::size_t>(needed));
  // Success only if the filling call wrote exactly the measured count.
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide->data(), needed) ==
         needed;
}

bool Narrow(std::wstring_view wide, std::string* utf8) {
  if (utf8 == nullptr) return false;
  utf8->clear();
  if (wide.empty()) return true;
  if (wide.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int length = static_cast<int>(wide.size());
  // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the call rather than turn into a
  // substitute byte sequence.
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, nullptr, 0,
                                         nullptr, nullptr);
  if (needed <= 0) return false;
  utf8->resize(static_cast<std::size_t>(needed));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, utf8->data(), needed, nullptr,
                             nullptr) == needed;
}

std::string ErrorText(unsigned long code) {
  // The common file errors read as they do on POSIX, so that a message means the same on
  // every platform (and the code that reports them says the same things everywhere).
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    default:
      break;
  }
  wchar_t buffer[512] = {};
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                      0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  // FormatMessageW returns the count without the terminator, and 0 when the system has no text for
  // the code, which leaves text empty.
  std::wstring text(buffer, length);
  // A message ending in ".\r\n" loses all three characters, and any spaces before them too.
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  std::string narrow;
  if (text.empty() || !Narrow(text, &narrow)) narrow = "error " + std::to_string(code);
  return narrow;
}

std::string CallFailed(std::string_view call, unsigned long code) {
  return std::string(call) + ": " + ErrorText(code);
}

}  // namespace platform::win32
