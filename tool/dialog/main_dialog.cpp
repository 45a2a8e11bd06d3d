#include "tool/dialog/main_dialog.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>

#include "platform/documents_folder.h"
#include "tool/display_text.h"
#include "tool/words/outcome_words.h"
#include "tool/words/output_name.h"
#include "tool/path_text.h"

namespace tool {

namespace {

// "Connected", or what went wrong without stopping the start.
std::string ConnectedText(const SessionStart& start) {
  std::string text = kStatusConnected;
  for (std::size_t i = 0; i < start.warnings.size(); ++i)
    text += (i == 0 ? ", but " : "; ") + start.warnings[i];
  return text;
}

// A clause of the link's or the words' ("the instrument ...") as the box shows it: a
// sentence.
std::string AsSentence(std::string text) {
  if (text.empty()) return text;
  if (text.front() >= 'a' && text.front() <= 'z') text.front() = static_cast<char>(text.front() - 'a' + 'A');
  if (text.back() != '.') text += '.';
  return text;
}

DialogSystem WithDefaults(DialogSystem system) {
  if (!system.documentsFolder) system.documentsFolder = [] { return platform::DocumentsFolder(); };
  if (!system.localDateTime) system.localDateTime = [] { return LocalDateTime(std::time(nullptr)); };
  return system;
}

}  // namespace

CTresselDlg::CTresselDlg(DialogView& view, std::unique_ptr<InstrumentSession> session, DialogSystem system)
    : view_(view), session_(std::move(session)), system_(WithDefaults(std::move(system))) {}

CTresselDlg::~CTresselDlg() { OnDestroy(); }

bool CTresselDlg::OnInitDialog() {
  start_ = session_->Start();
  const SessionStart& start = start_;
  if (start.fatal == SessionStart::kCannotConnect) {
    fatalCode_ = SessionStart::kCannotConnect;
    view_.ShowMessage(kCannotConnectMessage, StartDetails(start));
    mayShow_ = false;
    view_.PostQuit(fatalCode_);
    return false;
  }
  softwareVersion_ = start.software;
  consoleVersion_ = start.console;
  if (start.fatal == SessionStart::kTooOld) {
    fatalCode_ = SessionStart::kTooOld;
    ReportFatal();
    return false;
  }
  view_.SetTitle(kWindowTitle);
  view_.SetItemText(kItemGetLogFiles, "Get Log Files");
  view_.SetItemText(kItemConnectionLine, start.connectionText);
  SetStatus(ConnectedText(start));
  worker_ = std::make_unique<RetrievalWorker>();
  if (!worker_->Start()) {
    // Without a worker no retrieval can run; say so rather than offer a button that
    // would leave the dialog retrieving for ever.
    SetStatus("Connected, but the retrieval cannot run (no worker thread)");
    view_.EnableItem(kItemGetLogFiles, false);
  }
  view_.StartTimer(kWatchTimerId, kWatchTimerMs);
  return true;
}

void CTresselDlg::ReportFatal() {
  view_.ShowMessage(fatalCode_ == SessionStart::kTooOld ? kTooOldMessage : kCannotConnectMessage,
                    StartDetails(start_));
  mayShow_ = false;
  view_.PostQuit(fatalCode_);
}

std::string CTresselDlg::StartDetails(const SessionStart& start) {
  if (start.fatal == SessionStart::kTooOld) return AsSentence(TooOldDetail(start.software, start.console));
  if (start.fatal == SessionStart::kCannotConnect) return AsSentence(start.detail);
  return "";
}

void CTresselDlg::SetStatus(const std::string& text) {
  status_ = text;
  view_.SetItemText(kItemStatusLine, text);
}

void CTresselDlg::OnGetLogFiles() {
  if (retrieving_ || destroyed_) return;
  chosenPath_.clear();
  // Where the last archive of this run went, else the user's documents; the name is the
  // one tressel-fetch gives by default.
  const std::filesystem::path folder = lastSavedFolder_ ? *lastSavedFolder_ : system_.documentsFolder();
  const std::string name = DefaultArchiveName(start_.identity.name.value_or(""), system_.localDateTime());
  const std::optional<std::filesystem::path> chosen = view_.PromptForSaveFile(folder, name);
  if (!chosen || chosen->empty()) return;
  chosenPath_ = *chosen;
  const std::filesystem::path target = ArchivePathFor(chosenPath_);
  // The prompt asked about the name as typed; the name actually written is asked about
  // here when it differs and already exists. Either way, a file of that name is replaced
  // only when the user said yes to it: one that appears during the retrieval is not.
  std::error_code ec;
  const bool exists = std::filesystem::exists(target, ec);
  if (target != chosenPath_ && exists && !view_.ConfirmReplace(target)) {
    return;
  }
  if (!worker_ || !worker_->running()) {
    SetStatus("The retrieval cannot run (no worker thread)");
    return;
  }

  includePrevious_ = view_.IsItemChecked(kItemIncludePrevious);
  workPath_ = target;
  retrievalDone_ = false;
  bytesReceived_ = 0;
  preparingMs_ = 0;
  downloading_ = false;
  {
    std::lock_guard<std::mutex> lock(outcomeLock_);
    outcome_.reset();
  }
  cancelToken_ = std::make_unique<CancelToken>();
  RetrievalOptions options;
  options.includePrevious = includePrevious_;
  options.target = workPath_;
  options.replaceAllowed = exists;
  options.cancel = cancelToken_.get();
  if (!worker_->QueueWork([this, options] { RetrieveLogArchive(options); })) {
    SetStatus("The retrieval cannot run (no worker thread)");
    return;
  }

  // The check box was read above; like the buttons, it stays as it is until the end.
  view_.EnableItem(kItemOpenFolder, false);
  view_.EnableItem(kItemGetLogFiles, false);
  view_.EnableItem(kItemIncludePrevious, false);
  opening_.reset();
  connectionLostShown_ = false;
  SetStatus(kStatusRetrieving);
  view_.SetProgressBusy(true);
  view_.StartTimer(kRetrievalTimerId, kRetrievalTimerMs);
  view_.ShowItem(kItemProgress, true);
  retrieving_ = true;
}

void CTresselDlg::RetrieveLogArchive(const RetrievalOptions& given) {
  RetrievalOptions options = given;
  options.progress = [this](const RetrievalProgress& progress) {
    bytesReceived_ = progress.bytes;
    preparingMs_ = progress.preparingMs;
    // The check after the download still shows the bytes that arrived.
    downloading_ = progress.phase != RetrievalProgress::Phase::kPreparing;
  };
  RetrievalOutcome outcome;
  try {
    outcome = session_->Retrieve(options);
  } catch (const std::exception& e) {
    // Nothing may leave the worker thread (that would end the program); what went wrong
    // is shown like any failed retrieval.
    outcome = RetrievalOutcome();
    outcome.result = RetrievalResult::kWriteFailed;
    outcome.target = options.target;
    outcome.reason = std::string("unexpected failure: ") + e.what();
  }
  {
    std::lock_guard<std::mutex> lock(outcomeLock_);
    outcome_ = std::move(outcome);
  }
  retrievalDone_ = true;  // last: the dialog may start the next retrieval once it sees this
}

void CTresselDlg::OnTimer(std::uint32_t id) {
  if (id == kWatchTimerId) {
    if (!retrieving_ && !destroyed_) Watch();
    return;
  }
  if (id != kRetrievalTimerId || !retrieving_) return;
  if (retrievalDone_) {
    view_.StopTimer(kRetrievalTimerId);
    view_.ShowItem(kItemProgress, false);
    view_.SetProgressBusy(false);
    const std::optional<RetrievalOutcome> outcome = lastOutcome();
    std::string status = outcome ? StatusLineFor(*outcome) : std::string(kStatusDone);
    if (outcome && outcome->result == RetrievalResult::kSaved)
      lastSavedFolder_ = ContainingFolder(outcome->path);
    retrieving_ = false;
    // The worker is done with the session: a connection the retrieval lost (or closed,
    // as an unfinished download does) is said now, and the next retrieval reconnects.
    if (!session_->Connected()) {
      status += " " + std::string(kStatusConnectionLost);
      connectionLostShown_ = true;
    }
    SetStatus(status);
    view_.EnableItem(kItemOpenFolder, true);
    view_.EnableItem(kItemGetLogFiles, true);
    view_.EnableItem(kItemIncludePrevious, true);
    return;
  }
  // Each tick tells what is known by now; the bar keeps showing activity by itself.
  SetStatus(RetrievingStatus(downloading_, preparingMs_, bytesReceived_));
}

void CTresselDlg::Watch() {
  if (!connectionLostShown_ && !session_->Connected()) {
    connectionLostShown_ = true;
    // What the last retrieval did stays in view; "Connected" is no longer true.
    const bool keep = !status_.empty() && status_.rfind(kStatusConnected, 0) != 0;
    SetStatus(keep ? status_ + " " + kStatusConnectionLost : std::string(kStatusConnectionLost));
  }
  if (!opening_) return;
  const platform::OpenFolderResult::State state = opening_->state();
  if (state == platform::OpenFolderResult::State::kFailed) {
    // The folder is the one of the archive the line just named; the reason is what matters.
    SetStatus(ForDisplay("Could not open the folder: " + opening_->reason()));
    opening_.reset();
  } else if (state == platform::OpenFolderResult::State::kOpened || ++openingTicks_ >= kOpenFolderTicks) {
    opening_.reset();  // opened, or an opener that stays has started a browser
  }
}

void CTresselDlg::OnOpenContainingFolder() {
  if (workPath_.empty()) return;
  openingFolder_ = ContainingFolder(workPath_);
  openingTicks_ = 0;
  opening_ = view_.OpenFolder(openingFolder_);
  // Where the platform knows at once (or the opener could not be started), say it now.
  if (opening_ && opening_->state() != platform::OpenFolderResult::State::kPending) Watch();
}

void CTresselDlg::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // A link in use is never destroyed: stop the retrieval, let the worker finish, and
  // only then close the link.
  if (cancelToken_) cancelToken_->Cancel();
  if (worker_) worker_->Stop();
  if (retrieving_) {
    view_.StopTimer(kRetrievalTimerId);
    retrieving_ = false;
  }
  view_.StopTimer(kWatchTimerId);
  session_->Close();
}

std::optional<RetrievalOutcome> CTresselDlg::lastOutcome() const {
  std::lock_guard<std::mutex> lock(outcomeLock_);
  return outcome_;
}

std::string CTresselDlg::RetrievingStatus(bool downloading, std::uint32_t preparingMs, std::uint64_t bytes) {
  char text[96];
  if (!downloading) {
    std::snprintf(text, sizeof text, "%s - preparing, %u s", kStatusRetrieving, preparingMs / 1000);
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%s - %.1f kB received", kStatusRetrieving,
                  static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%s - %.1f MB received", kStatusRetrieving,
                  static_cast<double>(bytes) / 1e6);
  }
  return text;
}

}  // namespace tool
