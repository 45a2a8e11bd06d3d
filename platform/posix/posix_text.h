#pragma once
// Text at the POSIX seam: every failure carries the call's name with the system's reason
// ("sendto: Network is unreachable"), as on Win32 (platform/win32/win32_text.h).
#include <string>
#include <string_view>

namespace platform::posix {

// The system's words for an errno value; safe from any thread (strerror_r, not strerror).
std::string ErrorText(int error);

// "call: reason".
std::string CallFailed(std::string_view call, int error);

}  // namespace platform::posix
