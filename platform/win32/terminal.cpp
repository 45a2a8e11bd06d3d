#include "platform/terminal.h"

#include <windows.h>

namespace platform {

// A console answers GetConsoleMode; a pipe or a file (redirected output, or a terminal
// emulator that works through pipes) does not, and gets no live progress line.
bool IsTerminal(StandardStream stream) {
  const HANDLE handle = GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

}  // namespace platform
