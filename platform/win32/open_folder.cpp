#include "platform/open_folder.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include "platform/win32/win32_text.h"

namespace platform {

namespace {

bool Explore(const std::filesystem::path& folder, std::string* error) {
  if (folder.empty()) {
    *error = "no folder to open";
    return false;
  }
  // The shell may hand the verb to extensions that run through COM, so COM is started on
  // this thread for the call (and stopped again only if this call started it).
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // "explore" opens the file browser on the folder; SW_SHOW activates its window in its
  // current size and position. The path is one argument of the call, not a command line.
  const HINSTANCE result = ShellExecuteW(nullptr, L"explore", folder.c_str(), nullptr, nullptr, SW_SHOW);
  if (SUCCEEDED(com)) CoUninitialize();
  // The result is a number posing as a handle: above 32 means the browser was started.
  const auto code = reinterpret_cast<std::intptr_t>(result);
  if (code > 32) return true;
  // SE_ERR_NOASSOC (31): nothing is registered to explore a folder.
  *error = code == 0    ? "ShellExecuteW explore: out of memory"
           : code == 31 ? "no file manager is registered to open folders (ShellExecuteW explore: error 31)"
                        : win32::CallFailed("ShellExecuteW explore", static_cast<unsigned long>(code));
  return false;
}

}  // namespace

// The shell answers before it returns, so the result is settled at once.
bool OpenFolder(const std::filesystem::path& folder, std::string* error,
                std::shared_ptr<OpenFolderResult> result) {
  std::string failure;
  const bool opened = Explore(folder, &failure);
  if (result)
    result->Settle(opened ? OpenFolderResult::State::kOpened : OpenFolderResult::State::kFailed, failure);
  if (!opened && error != nullptr) *error = std::move(failure);
  return opened;
}

}  // namespace platform
