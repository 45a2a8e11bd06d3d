#include "platform/documents_folder.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace platform {

std::filesystem::path DocumentsFolder() {
  // The Documents known folder, wherever the user or an administrator moved it; the
  // shell hands the text over in memory the caller frees.
  PWSTR text = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &text)) && text != nullptr) {
    folder = std::filesystem::path(text);
  }
  CoTaskMemFree(text);
  return folder;
}

}  // namespace platform
