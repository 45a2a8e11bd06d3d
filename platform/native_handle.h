#pragma once
// The operating system's handle of an open socket or file: a descriptor on POSIX, a
// pointer-sized SOCKET or HANDLE on Windows. Negative means none (INVALID_SOCKET and
// INVALID_HANDLE_VALUE both read as -1 in a signed pointer-sized integer).
#include <cstdint>

namespace platform {

#if defined(_WIN32)
using NativeHandle = std::intptr_t;
#else
using NativeHandle = int;
#endif

inline constexpr NativeHandle kNoHandle = -1;

}  // namespace platform
