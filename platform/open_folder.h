#pragma once
// Opening a folder in the desktop's file browser ("Open Containing Folder").
#include <filesystem>
#include <string>

namespace platform {

// Asks the desktop to show `folder` in its file browser and returns without waiting for
// the browser. The path reaches the opener as one argument, never through a shell, so any
// character in it is taken literally. False when the opener could not be started; *error
// (when given) then says why, e.g. "posix_spawnp xdg-open: No such file or directory".
// Safe from any thread.
bool OpenFolder(const std::filesystem::path& folder, std::string* error);

}  // namespace platform
