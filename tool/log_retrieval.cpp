#include "tool/log_retrieval.h"

#include <array>
#include <cstdio>
#include <system_error>

#include "link/ii_codec.h"
#include "platform/output_file.h"
#include "platform/random.h"
#include "platform/tick.h"

namespace tool {

namespace {

namespace fs = std::filesystem;

// The temporary file lives beside the final name, so that the rename stays in one folder
// (and so on one file system) and replaces the name in one step.
class TemporaryArchive {
 public:
  explicit TemporaryArchive(const fs::path& target) : target_(target) {}
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;
  ~TemporaryArchive() {
    if (!path_.empty()) {
      // Closed without the flush to disk that Close() waits for: the file is removed next,
      // and a cancel or a failure should not wait on the disk (on a busy disk, a second).
      file_ = platform::OutputFile();
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

  bool Create(std::string* error) {
    const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::array<std::uint8_t, 6> random{};
      if (!platform::StrongRandomBytes(random.data(), random.size())) {
        *error = "no random source for a temporary name";
        return false;
      }
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1],
                    random[2], random[3], random[4], random[5]);
      const fs::path candidate = folder / ("." + target_.filename().string() + "." + suffix + ".part");
      file_ = platform::OutputFile::CreateNew(candidate, error);
      if (file_.is_open()) {
        path_ = candidate;
        return true;
      }
      if (fs::exists(candidate)) continue;  // a name clash: try another
      return false;
    }
    return false;
  }

  bool Write(const std::uint8_t* data, std::size_t length, std::string* error) {
    return file_.Write(data, length, error);
  }

  // Closes and renames onto the final name; afterwards nothing is left to remove.
  bool Commit(std::string* error) {
    if (!file_.Close(error)) return false;
    if (!platform::ReplaceFile(path_, target_, error)) return false;
    path_.clear();
    return true;
  }

 private:
  fs::path target_;
  fs::path path_;
  platform::OutputFile file_;
};

RetrievalOutcome Ended(RetrievalOutcome outcome, RetrievalResult result) {
  outcome.result = result;
  return outcome;
}

}  // namespace

RetrievalOutcome RetrieveLogArchive(ilink::CInstrumentInterface& link,
                                    const ArchiveDownloader& download,
                                    const RetrievalOptions& options) {
  RetrievalOutcome outcome;
  auto cancelled = [&] { return options.cancel != nullptr && options.cancel->cancelled(); };
  auto report = [&](const RetrievalProgress& progress) {
    if (options.progress) options.progress(progress);
  };

  // The file first: a folder that cannot be written is reported before the instrument
  // spends time on an archive that could not be saved.
  TemporaryArchive archive(options.target);
  if (!archive.Create(&outcome.reason)) return Ended(outcome, RetrievalResult::kWriteFailed);
  if (cancelled()) return Ended(outcome, RetrievalResult::kCancelled);

  // One reply buffer, zeroed once: a poll whose reply is not stored leaves the status
  // byte of the reply before it, so an instrument that goes quiet after a 7 is still
  // taken as preparing, and one that never answered reads as ready.
  std::array<std::uint8_t, kArchiveReplyCapacity> reply{};
  std::uint32_t replyLength = 0;
  const std::uint8_t prepare[] = {ilink::ii::kArchivePrepareRequest, 0x00,
                                  static_cast<std::uint8_t>(options.includePrevious ? 1 : 0)};
  outcome.linkResult = link.Transact(prepare, sizeof prepare, reply.data(), &replyLength,
                                     kArchiveReplyCapacity);
  if (reply[1] != 0) {
    outcome.instrumentStatus = reply[1];
    return Ended(outcome, RetrievalResult::kPrepareRefused);
  }

  const std::uint32_t started = platform::TickCount();
  RetrievalProgress progress;
  for (;;) {
    progress.preparingMs = platform::ElapsedMs(started, platform::TickCount());
    report(progress);
    if (options.cancel != nullptr) {
      if (!options.cancel->Pause(kStatusPollIntervalMs)) return Ended(outcome, RetrievalResult::kCancelled);
    } else {
      platform::SleepMs(kStatusPollIntervalMs);
    }
    if (options.preparationLimit &&
        platform::ElapsedMs(started, platform::TickCount()) >= options.preparationLimit->count()) {
      return Ended(outcome, RetrievalResult::kPreparationTimedOut);
    }
    const std::uint8_t status[] = {ilink::ii::kArchiveStatusRequest};
    outcome.linkResult = link.Transact(status, sizeof status, reply.data(), &replyLength,
                                       kArchiveReplyCapacity);
    progress.statusPolls = ++outcome.statusPolls;
    if (reply[1] == kStatusPreparing) continue;
    if (reply[1] != 0) {
      outcome.instrumentStatus = reply[1];
      return Ended(outcome, RetrievalResult::kPreparationFailed);
    }
    if (outcome.linkResult != 0) return Ended(outcome, RetrievalResult::kNoAnswer);
    break;
  }
  if (cancelled()) return Ended(outcome, RetrievalResult::kCancelled);

  progress.phase = RetrievalProgress::Phase::kDownloading;
  std::string writeError;
  const ilink::DownloadSink sink = [&](const std::uint8_t* data, std::size_t length) {
    if (!archive.Write(data, length, &writeError)) return false;
    outcome.bytes += length;
    progress.bytes = outcome.bytes;
    report(progress);
    return true;
  };
  report(progress);
  outcome.linkResult = download(sink, options.cancel != nullptr ? options.cancel->flag() : nullptr);
  switch (outcome.linkResult) {
    case ilink::kDownloadComplete:
      break;
    case ilink::kDownloadCancelled:
      return Ended(outcome, RetrievalResult::kCancelled);
    case ilink::kDownloadWriteFailed:
      outcome.reason = writeError;
      return Ended(outcome, RetrievalResult::kWriteFailed);
    default:
      return Ended(outcome, outcome.bytes == 0 ? RetrievalResult::kNoAnswer : RetrievalResult::kCutOff);
  }
  if (!archive.Commit(&outcome.reason)) return Ended(outcome, RetrievalResult::kWriteFailed);
  outcome.path = options.target;
  outcome.check = CheckArchive(options.target);
  return Ended(outcome, RetrievalResult::kSaved);
}

RetrievalOutcome RetrieveLogArchive(ilink::CTCPInstrumentInterface& link,
                                    const RetrievalOptions& options) {
  const ArchiveDownloader download = [&link](const ilink::DownloadSink& sink,
                                             const std::atomic<bool>* cancel) {
    return link.DownloadToFile(sink, cancel);
  };
  RetrievalOutcome outcome = RetrieveLogArchive(link, download, options);
  // An unfinished download may leave the instrument in the middle of its stream; a fresh
  // connection is the only clean state for the next request.
  if (outcome.result == RetrievalResult::kCutOff || outcome.result == RetrievalResult::kCancelled ||
      outcome.result == RetrievalResult::kWriteFailed) {
    link.Disconnect();
  }
  return outcome;
}

std::string DescribeOutcome(const RetrievalOutcome& o) {
  char text[512];
  switch (o.result) {
    case RetrievalResult::kSaved:
      if (o.check.intact) {
        std::snprintf(text, sizeof text, "Saved %llu log file%s (%llu bytes) to %s.",
                      static_cast<unsigned long long>(o.check.entries), o.check.entries == 1 ? "" : "s",
                      static_cast<unsigned long long>(o.bytes), o.path.string().c_str());
      } else {
        std::snprintf(text, sizeof text, "Saved %llu bytes to %s, but the archive is damaged: %s.",
                      static_cast<unsigned long long>(o.bytes), o.path.string().c_str(),
                      o.check.problem.c_str());
      }
      break;
    case RetrievalResult::kPrepareRefused:
      std::snprintf(text, sizeof text, "The instrument refused to prepare the log archive (status %u).",
                    o.instrumentStatus);
      break;
    case RetrievalResult::kPreparationFailed:
      std::snprintf(text, sizeof text, "The instrument could not prepare the log archive (status %u).",
                    o.instrumentStatus);
      break;
    case RetrievalResult::kPreparationTimedOut:
      std::snprintf(text, sizeof text,
                    "The instrument was still preparing the log archive when the time limit passed.");
      break;
    case RetrievalResult::kNoAnswer:
      std::snprintf(text, sizeof text, "The instrument stopped answering.");
      break;
    case RetrievalResult::kCutOff:
      std::snprintf(text, sizeof text, "The download was cut off after %llu bytes; nothing was saved.",
                    static_cast<unsigned long long>(o.bytes));
      break;
    case RetrievalResult::kWriteFailed:
      std::snprintf(text, sizeof text, "The archive could not be written (%s); nothing was saved.",
                    o.reason.c_str());
      break;
    case RetrievalResult::kCancelled:
      std::snprintf(text, sizeof text, "The retrieval was cancelled; nothing was saved.");
      break;
  }
  return text;
}

}  // namespace tool
