/*
 * Runs the prepare, status and download steps for the log archive. Prepare resets all state and
 * then takes one of two paths. With a blob size or a served file it fixes the result at once;
 * otherwise it lists the logs and builds the zip on the builder thread. Status counts polls and
 * says preparing until the build is done and the delay has passed, OpenDownload streams the result
 * once Ready holds, and DownloadCompleted marks the archived logs as uploaded. Prepare must come
 * first: until it succeeds, Status reports nothing prepared and OpenDownload gives nothing.
 */
#include "sim/log_archive.h"

#include "platform/tick.h"
#include "sim/limits.h"

namespace ardo_sim {

LogArchive::~LogArchive() { StopBuild(); }

void LogArchive::StopBuild() {
  cancel_.store(true);
  if (builder_.joinable()) builder_.join();
  // Cleared after the join so that the next builder does not start out cancelled.
  cancel_.store(false);
}

bool LogArchive::Prepare(bool include_previous, std::string* error) {
  // The old builder is joined before result_ is reset, so it cannot write its result into the new
  // state.
  StopBuild();
  prepared_ = false;
  done_.store(false, std::memory_order_relaxed);
  result_ = ZipResult();
  names_.clear();
  facts_ = ArchiveFacts();
  facts_.include_previous = include_previous;

  if (settings_.blob_bytes) {
    result_.ok = true;
    result_.bytes = *settings_.blob_bytes;
    done_.store(true, std::memory_order_release);
  } else if (settings_.served_file) {
    std::error_code ec;
    result_.bytes = std::filesystem::file_size(*settings_.served_file, ec);
    result_.ok = !ec;
    if (ec) result_.error = settings_.served_file->string() + ": " + ec.message();
    done_.store(true, std::memory_order_release);
  } else {
    auto logs = store_.List(include_previous, error);
    if (!logs) return false;
    for (const LogFile& log : *logs) names_.push_back(log.name);
    // The builder gets the log list by value and its own copy of the path. names_ keeps only the
    // names, for DownloadCompleted.
    builder_ = std::thread([this, job = std::move(*logs), path = settings_.archive_path] {
      ZipResult result = BuildZipArchive(job, path, cancel_);
      // The cap is 65535 frames of 8192 bytes less one, 536862719 bytes. A larger zip is reported
      // as a failed build instead of being served.
      if (result.ok && result.bytes > kMaxReplyBytes) {
        result.ok = false;
        result.error = "the archive has " + std::to_string(result.bytes) +
                       " bytes, more than 65535 frames carry";
      }
      result_ = std::move(result);
      done_.store(true, std::memory_order_release);
    });
  }
  prepared_ = true;
  prepared_at_ = platform::TickCount();
  polls_ = 0;
  return true;
}

bool LogArchive::Ready() const {
  if (!prepared_ || !BuildDone() || !result_.ok) return false;
  // Status counts the poll before asking. With prepare_polls 2, the third poll is the first to say
  // ready.
  if (settings_.prepare_polls) return polls_ > *settings_.prepare_polls;
  return platform::ElapsedMs(prepared_at_, platform::TickCount()) >= settings_.prepare_ms;
}

std::uint8_t LogArchive::Status() {
  if (!prepared_) return kStatusNothingPrepared;
  if (polls_ < UINT32_MAX) ++polls_;
  if (BuildDone()) {
    if (!result_.ok) return kStatusBuildFailed;
    facts_.entries = result_.entries;
    facts_.bytes = result_.bytes;
  }
  return Ready() ? kStatusReady : kStatusPreparing;
}

std::string LogArchive::build_error() const { return prepared_ && BuildDone() ? result_.error : std::string(); }

std::unique_ptr<ReplySource> LogArchive::OpenDownload(std::string* error) {
  if (!Ready()) return nullptr;
  // Copied here as well, in case no status poll saw the build finish.
  facts_.entries = result_.entries;
  facts_.bytes = result_.bytes;
  if (settings_.blob_bytes) return std::make_unique<PseudoRandomSource>(*settings_.blob_bytes);
  return FileSource::Open(settings_.served_file.value_or(settings_.archive_path), error);
}

bool LogArchive::DownloadCompleted(std::string* error) {
  // Empty for a blob, for a served file and for a build with no logs; the store is then left
  // untouched.
  if (names_.empty()) return true;
  return store_.MarkUploaded(names_, error);
}

}  // namespace ardo_sim
