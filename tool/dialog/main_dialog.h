#pragma once
// The main dialog's logic, with no toolkit in it: start-up (connect, versions, gate), the
// states and texts, the retrieval worker, the timer's reactions and the output name. A
// view (Qt now, Win32 later) implements DialogView, forwards its events to CTresselDlg and
// only renders.
//
// Threads: every CTresselDlg method runs on the UI thread. The retrieval runs on the
// worker thread (RetrievalWorker); it reports back only through atomics and the outcome
// slot that OnTimer reads, so the view is never called from the worker. The session is
// asked whether it is still connected only from the UI thread while no retrieval runs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/open_folder.h"
#include "tool/cancel_token.h"
#include "tool/dialog/dialog_template.h"
#include "tool/instrument_session.h"
#include "tool/log_retrieval.h"
#include "tool/dialog/retrieval_worker.h"

namespace tool {

inline constexpr std::uint32_t kRetrievalTimerId = 13092;
inline constexpr std::uint32_t kRetrievalTimerMs = 1000;
// While no retrieval runs: whether the connection still stands, and what became of an
// "Open Containing Folder" (the opener needs a moment to find out that nothing can open
// a folder).
inline constexpr std::uint32_t kWatchTimerId = 13093;
inline constexpr std::uint32_t kWatchTimerMs = 500;
// An opener still running after this many watch ticks (5 s) has started a browser.
inline constexpr int kOpenFolderTicks = 10;
// The template's range of the bar. The instrument never tells the archive's size, so no
// retrieval shows a fraction of it: the bar only says that work goes on (SetProgressBusy)
// and the status line counts what is known, the seconds of preparation and the bytes
// received.
inline constexpr int kProgressMax = 100;

inline constexpr const char* kSaveFilter = "ZIP Files (*.zip)|*.zip|All Files (*.*)|*.*||";
inline constexpr const char* kSaveTitle = "Please Specify Output Name";
inline constexpr const char* kStatusConnected = "Connected";
inline constexpr const char* kStatusRetrieving = "Retrieving Log Files";
inline constexpr const char* kStatusDone = "Done";
inline constexpr const char* kStatusConnectionLost = "Connection lost; Get Log Files connects again.";

// What the controller needs from a view. Texts are UTF-8.
class DialogView {
 public:
  virtual ~DialogView() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetItemText(int id, const std::string& text) = 0;
  virtual void EnableItem(int id, bool enabled) = 0;
  virtual void ShowItem(int id, bool visible) = 0;
  virtual bool IsItemChecked(int id) = 0;
  // Busy: an indeterminate bar that shows activity, not a position. Not busy: the
  // template's range, empty.
  virtual void SetProgressBusy(bool busy) = 0;
  virtual void StartTimer(std::uint32_t id, std::uint32_t periodMs) = 0;
  virtual void StopTimer(std::uint32_t id) = 0;
  // A message box with one OK button, captioned with the executable's base name. Details,
  // when not empty, say why (Qt: the box's detailed text; Win32: a second paragraph).
  virtual void ShowMessage(const std::string& text, const std::string& details) = 0;
  // The save dialog (kSaveTitle, kSaveFilter, no default extension, no read-only option,
  // asking before overwriting the name as typed), starting in `folder` (none: where the
  // toolkit chooses) with `name` filled in; nothing when cancelled.
  virtual std::optional<std::filesystem::path> PromptForSaveFile(const std::filesystem::path& folder,
                                                                 const std::string& name) = 0;
  // Asked when ".zip" replaced the typed extension and a file of the resulting name exists.
  virtual bool ConfirmReplace(const std::filesystem::path& file) = 0;
  // The desktop's file browser on this folder; the result is settled as the platform
  // learns what became of it (platform/open_folder.h).
  virtual std::shared_ptr<const platform::OpenFolderResult> OpenFolder(const std::filesystem::path& folder) = 0;
  // Ends the program with this code once the event loop runs; the window is never shown.
  virtual void PostQuit(int code) = 0;
};

// What the dialog reads from the system besides the view: the user's documents folder
// (where the save prompt starts until something was saved) and the local date and time
// of the default name. Tests give their own.
struct DialogSystem {
  std::function<std::filesystem::path()> documentsFolder;  // default: platform::DocumentsFolder
  std::function<std::string()> localDateTime;              // default: now, "YYYYMMDD-HHMMSS"
};

class CTresselDlg {
 public:
  CTresselDlg(DialogView& view, std::unique_ptr<InstrumentSession> session, DialogSystem system = {});
  ~CTresselDlg();  // runs OnDestroy if the view did not
  CTresselDlg(const CTresselDlg&) = delete;
  CTresselDlg& operator=(const CTresselDlg&) = delete;

  // Connect, versions, gate, texts, worker. False when start-up failed: the message was
  // shown, a quit was posted with fatalCode, and the window must never be shown.
  bool OnInitDialog();
  void OnGetLogFiles();
  void OnTimer(std::uint32_t id);
  void OnOpenContainingFolder();
  // Cancels a running retrieval, waits for the worker, then closes and destroys the link.
  void OnDestroy();

  bool mayShow() const { return mayShow_; }
  int fatalCode() const { return fatalCode_; }
  bool retrieving() const { return retrieving_; }
  const std::filesystem::path& workPath() const { return workPath_; }
  const SoftwareVersion& softwareVersion() const { return softwareVersion_; }
  const ConsoleVersion& consoleVersion() const { return consoleVersion_; }
  // The last retrieval's outcome, once it has ended.
  std::optional<RetrievalOutcome> lastOutcome() const;

  // The status line while a retrieval runs: "Retrieving Log Files - preparing, 12 s",
  // then "Retrieving Log Files - 30.5 MB received".
  static std::string RetrievingStatus(bool downloading, std::uint32_t preparingMs, std::uint64_t bytes);
  // The details of a failed start-up's message: what the connection attempts found, or
  // for software too old both versions and what log file upload needs.
  static std::string StartDetails(const SessionStart& start);

 private:
  void ReportFatal();
  void SetStatus(const std::string& text);
  // The watch timer: the connection while idle, and an opener's result.
  void Watch();
  // The work item, on the worker thread.
  void RetrieveLogArchive(const RetrievalOptions& given);

  DialogView& view_;
  std::unique_ptr<InstrumentSession> session_;
  DialogSystem system_;
  SessionStart start_;
  std::string status_;                                    // the status line as last set
  std::optional<std::filesystem::path> lastSavedFolder_;  // of this run's last saved archive
  bool connectionLostShown_ = false;
  std::shared_ptr<const platform::OpenFolderResult> opening_;  // until it settles or times out
  std::filesystem::path openingFolder_;
  int openingTicks_ = 0;
  SoftwareVersion softwareVersion_;
  ConsoleVersion consoleVersion_;
  bool mayShow_ = true;
  int fatalCode_ = 0;
  std::filesystem::path chosenPath_;
  std::filesystem::path workPath_;
  bool includePrevious_ = false;
  bool retrieving_ = false;
  bool destroyed_ = false;
  std::unique_ptr<RetrievalWorker> worker_;

  // Shared with the worker.
  std::atomic<bool> retrievalDone_{false};
  std::atomic<std::uint64_t> bytesReceived_{0};
  std::atomic<std::uint32_t> preparingMs_{0};
  std::atomic<bool> downloading_{false};
  mutable std::mutex outcomeLock_;
  std::optional<RetrievalOutcome> outcome_;
  std::unique_ptr<CancelToken> cancelToken_;  // the current retrieval's; replaced only when none runs
};

}  // namespace tool
