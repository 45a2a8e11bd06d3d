#pragma once
// Whether a standard stream is a terminal (live progress is drawn only on one).
namespace platform {

enum class StandardStream { kOutput, kError };

bool IsTerminal(StandardStream stream);

}  // namespace platform
