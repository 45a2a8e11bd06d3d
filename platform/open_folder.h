#pragma once
// Opening a folder in the desktop's file browser ("Open Containing Folder").
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

// What became of one request to open a folder. The opener may take a moment to find out
// that nothing can open a folder (xdg-open looks for a file manager, then for a browser),
// so the answer comes after the call: kPending while it runs. An opener that is still
// running after a few seconds has started a browser (on some desktops it stays until the
// browser closes), so a caller may take a long kPending for success; only an opener that
// ended with a failure is kFailed.
class OpenFolderResult {
 public:
  enum class State { kPending, kOpened, kFailed };

  State state() const { return state_.load(std::memory_order_acquire); }
  // Why it failed, e.g. "no program to open folders was found (xdg-open exit code 3)";
  // read it only once state() is kFailed.
  const std::string& reason() const { return reason_; }

  // Once, by the platform layer (from any thread).
  void Settle(State state, std::string reason = {});

 private:
  std::atomic<State> state_{State::kPending};
  std::string reason_;
};

// Asks the desktop to show `folder` in its file browser and returns without waiting for
// the browser. The path reaches the opener as one argument, never through a shell, so any
// character in it is taken literally. False when the opener could not be started; *error
// (when given) then says why, e.g. "posix_spawnp xdg-open: No such file or directory".
// When `result` is given it is settled as the opener ends (at once when it could not be
// started, or where the system answers at once). Safe from any thread.
bool OpenFolder(const std::filesystem::path& folder, std::string* error,
                std::shared_ptr<OpenFolderResult> result = nullptr);

}  // namespace platform
