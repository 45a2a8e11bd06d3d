#pragma once
// SIGINT and SIGTERM (Ctrl+C; on Windows also Ctrl+Break through the C runtime) to one
// handler. On POSIX it is installed without SA_RESTART: a blocking call that the signal
// lands in (a write to a pipe whose reader stalls) returns instead of resuming, so the
// program sees the cancel the handler set. On Windows, the C runtime's signal(), as
// before.
namespace platform {

using InterruptHandler = void (*)(int signal);

// False when a handler cannot be installed.
bool InstallInterruptHandler(InterruptHandler handler);

}  // namespace platform
