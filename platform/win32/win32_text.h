#pragma once
// Text at the Win32 seam: the project speaks UTF-8, Win32's wide calls speak UTF-16, and
// every failure carries the call's name with the system's reason, as on POSIX.
#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16 and back. Invalid input yields nothing (false) rather than a guess,
// because a name that changed on the way would address another value or file.
bool Widen(std::string_view utf8, std::wstring* wide);
bool Narrow(std::wstring_view wide, std::string* utf8);

// The text for an error code (GetLastError, or a code a call returned): the POSIX words
// for the common file errors ("No such file or directory"), otherwise the system's own
// text without its trailing full stop and line break.
std::string ErrorText(unsigned long code);

// "call: reason".
std::string CallFailed(std::string_view call, unsigned long code);

}  // namespace platform::win32
