#include "tool/main_dialog.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "tool/outcome_words.h"
#include "tool/output_name.h"

namespace tool {

namespace {

// "Connected", or what went wrong without stopping the start.
std::string ConnectedText(const SessionStart& start) {
  std::string text = kStatusConnected;
  for (std::size_t i = 0; i < start.warnings.size(); ++i) text += (i == 0 ? ", but " : "; ") + start.warnings[i];
  return text;
}

}  // namespace

CTresselDlg::CTresselDlg(DialogView& view, std::unique_ptr<InstrumentSession> session)
    : view_(view), session_(std::move(session)) {}

CTresselDlg::~CTresselDlg() { OnDestroy(); }

bool CTresselDlg::OnInitDialog() {
  const SessionStart start = session_->Start();
  if (start.fatal == SessionStart::kCannotConnect) {
    fatalCode_ = SessionStart::kCannotConnect;
    view_.ShowMessage(kCannotConnectMessage);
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
  view_.SetItemText(kItemStatusLine, ConnectedText(start));
  worker_ = std::make_unique<RetrievalWorker>();
  if (!worker_->Start()) {
    // Without a worker no retrieval can run; say so rather than offer a button that
    // would leave the dialog retrieving for ever.
    view_.SetItemText(kItemStatusLine, "Connected, but the retrieval cannot run (no worker thread)");
    view_.EnableItem(kItemGetLogFiles, false);
  }
  return true;
}

void CTresselDlg::ReportFatal() {
  view_.ShowMessage(fatalCode_ == SessionStart::kTooOld ? kTooOldMessage : kCannotConnectMessage);
  mayShow_ = false;
  view_.PostQuit(fatalCode_);
}

void CTresselDlg::OnGetLogFiles() {
  if (retrieving_ || destroyed_) return;
  chosenPath_.clear();
  const std::optional<std::filesystem::path> chosen = view_.PromptForSaveFile();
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
    view_.SetItemText(kItemStatusLine, "The retrieval cannot run (no worker thread)");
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
    view_.SetItemText(kItemStatusLine, "The retrieval cannot run (no worker thread)");
    return;
  }

  view_.EnableItem(kItemOpenFolder, false);
  view_.EnableItem(kItemGetLogFiles, false);
  view_.SetItemText(kItemStatusLine, kStatusRetrieving);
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
  if (id != kRetrievalTimerId || !retrieving_) return;
  if (retrievalDone_) {
    view_.StopTimer(kRetrievalTimerId);
    view_.ShowItem(kItemProgress, false);
    view_.SetProgressBusy(false);
    const std::optional<RetrievalOutcome> outcome = lastOutcome();
    view_.SetItemText(kItemStatusLine, outcome ? StatusLineFor(*outcome) : std::string(kStatusDone));
    view_.EnableItem(kItemOpenFolder, true);
    view_.EnableItem(kItemGetLogFiles, true);
    retrieving_ = false;
    return;
  }
  // Each tick tells what is known by now; the bar keeps showing activity by itself.
  view_.SetItemText(kItemStatusLine, RetrievingStatus(downloading_, preparingMs_, bytesReceived_));
}

void CTresselDlg::OnOpenContainingFolder() {
  if (workPath_.empty()) return;
  view_.OpenFolder(ContainingFolder(workPath_));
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
    std::snprintf(text, sizeof text, "%s - %.1f kB received", kStatusRetrieving, static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%s - %.1f MB received", kStatusRetrieving, static_cast<double>(bytes) / 1e6);
  }
  return text;
}

}  // namespace tool
