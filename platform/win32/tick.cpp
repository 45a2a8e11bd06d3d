#include "platform/tick.h"

#include <windows.h>

namespace platform {

// The system's millisecond tick count wraps after 49.7 days, exactly as the link's
// deadline rule expects; ElapsedMs copes with the wrap.
std::uint32_t TickCount() { return static_cast<std::uint32_t>(GetTickCount()); }

void SleepMs(std::uint32_t milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

}  // namespace platform
