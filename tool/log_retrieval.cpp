#include "tool/log_retrieval.h"

#include <array>
#include <string>

#include "link/ii_codec.h"
#include "link/result_codes.h"
#include "link/trace.h"
#include "platform/tick.h"
#include "tool/archive_file.h"

namespace tool {

namespace {

RetrievalOutcome Ended(RetrievalOutcome outcome, RetrievalResult result) {
  outcome.result = result;
  return outcome;
}

std::string CodeText(std::int32_t code) {
  const char* text = ilink::ResultCodeText(code);
  return std::to_string(code) + (text != nullptr ? std::string(" ") + text : "");
}

std::string StatusText(std::uint8_t status) {
  switch (status) {
    case 0: return "0 (ready)";
    case kStatusPreparing: return "7 (preparing)";
    default: return std::to_string(status) + " (an error)";
  }
}

// Bytes per second as KiB/s with one decimal, for the trace; "-" when no time passed.
std::string RateText(std::uint64_t bytes, std::uint32_t ms) {
  if (ms == 0) return "-";
  const std::uint64_t tenths = bytes * 10000 / (std::uint64_t{1024} * ms);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " KiB/s";
}

std::string CheckText(const ArchiveCheck& check) {
  switch (check.state) {
    case ArchiveState::kIntact:
      return "intact, " + std::to_string(check.entries) + " entries, " + std::to_string(check.bytes) + " bytes";
    case ArchiveState::kDamaged: return "damaged: " + check.problem;
    case ArchiveState::kNotFullyChecked: return "not fully checked: " + check.problem;
    case ArchiveState::kCancelled: return "cancelled";
    case ArchiveState::kUnreadable: return "unreadable: " + check.problem;
  }
  return "?";
}

}  // namespace

RetrievalOutcome RetrieveLogArchive(ilink::CInstrumentInterface& link,
                                    const ArchiveDownloader& download,
                                    const RetrievalOptions& options) {
  RetrievalOutcome outcome;
  outcome.target = options.target;
  outcome.replaceAllowed = options.replaceAllowed;
  auto cancelled = [&] { return options.cancel != nullptr && options.cancel->cancelled(); };
  auto report = [&](const RetrievalProgress& progress) {
    if (options.progress) options.progress(progress);
  };

  // The file first: a folder that cannot be written is reported before the instrument
  // spends time on an archive that could not be saved.
  ArchiveFile archive(options.target);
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
  ilink::TraceWith([&] {
    return std::string("retrieval: prepare (logs uploaded before ") +
           (options.includePrevious ? "included" : "left out") + "): status " + std::to_string(reply[1]) +
           (reply[1] == 0 ? " (accepted)" : " (refused)") + ", result " + CodeText(outcome.linkResult);
  });
  if (reply[1] != 0) {
    outcome.instrumentStatus = reply[1];
    return Ended(outcome, RetrievalResult::kPrepareRefused);
  }

  platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::SystemClock();
  const std::uint32_t started = clock.Now();
  RetrievalProgress progress;
  for (;;) {
    progress.preparingMs = platform::ElapsedMs(started, clock.Now());
    report(progress);
    if (options.cancel != nullptr) {
      if (!options.cancel->Pause(kStatusPollIntervalMs, clock)) return Ended(outcome, RetrievalResult::kCancelled);
    } else {
      clock.Sleep(kStatusPollIntervalMs);
    }
    if (options.preparationLimit &&
        platform::ElapsedMs(started, clock.Now()) >= options.preparationLimit->count()) {
      ilink::TraceWith([&] {
        return "retrieval: still preparing after " + std::to_string(platform::ElapsedMs(started, clock.Now())) +
               " ms, the limit of " + std::to_string(options.preparationLimit->count()) + " ms";
      });
      return Ended(outcome, RetrievalResult::kPreparationTimedOut);
    }
    const std::uint8_t status[] = {ilink::ii::kArchiveStatusRequest};
    outcome.linkResult = link.Transact(status, sizeof status, reply.data(), &replyLength,
                                       kArchiveReplyCapacity);
    progress.statusPolls = ++outcome.statusPolls;
    ilink::TraceWith([&] {
      return "retrieval: status poll " + std::to_string(outcome.statusPolls) + " at " +
             std::to_string(platform::ElapsedMs(started, clock.Now())) + " ms: " + StatusText(reply[1]) +
             ", result " + CodeText(outcome.linkResult);
    });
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
  std::uint64_t frames = 0;  // the sink takes one frame's payload per call
  const ilink::DownloadSink sink = [&](const std::uint8_t* data, std::size_t length) {
    if (!archive.Write(data, length, &writeError)) return false;
    ++frames;
    outcome.bytes += length;
    progress.bytes = outcome.bytes;
    report(progress);
    return true;
  };
  report(progress);
  const std::uint32_t downloadStarted = clock.Now();
  outcome.linkResult = download(sink, options.cancel != nullptr ? options.cancel->flag() : nullptr);
  outcome.mayCountAsUploaded = true;  // the download request has been sent
  ilink::TraceWith([&] {
    const std::uint32_t ms = platform::ElapsedMs(downloadStarted, clock.Now());
    return "retrieval: download: " + std::to_string(frames) + " frames with data, " + std::to_string(outcome.bytes) +
           " bytes in " + std::to_string(ms) + " ms (" + RateText(outcome.bytes, ms) + "), result " +
           CodeText(outcome.linkResult);
  });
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
  outcome.arrivedWhole = true;
  // Zero bytes is no archive, whatever the instrument meant by it (an over-long status
  // reply is taken as "ready" and may be followed by an empty delivery).
  if (outcome.bytes == 0) return Ended(outcome, RetrievalResult::kEmpty);
  if (!archive.Finish(&outcome.reason)) return Ended(outcome, RetrievalResult::kWriteFailed);

  progress.phase = RetrievalProgress::Phase::kChecking;
  report(progress);
  ArchiveCheckOptions checkOptions;
  checkOptions.limits = options.checkLimits;
  checkOptions.cancel = options.cancel != nullptr ? options.cancel->flag() : nullptr;
  outcome.check = CheckArchive(archive.temporaryPath(), checkOptions);
  ilink::TraceWith([&] { return "retrieval: archive check: " + CheckText(outcome.check); });
  switch (outcome.check.state) {
    case ArchiveState::kCancelled:
      return Ended(outcome, RetrievalResult::kCancelled);
    case ArchiveState::kUnreadable:  // the file went away under us (its folder was removed)
      outcome.reason = outcome.check.problem;
      return Ended(outcome, RetrievalResult::kWriteFailed);
    case ArchiveState::kIntact:
    case ArchiveState::kDamaged:
    case ArchiveState::kNotFullyChecked:
      break;
  }

  // Only an archive that checks out may take the place of an existing file.
  const ArchiveFile::Placed placed = archive.Place(options.replaceAllowed && outcome.check.intact);
  if (placed.result != platform::PlaceResult::kPlaced) {
    outcome.reason = placed.error;
    return Ended(outcome, RetrievalResult::kWriteFailed);
  }
  outcome.path = placed.path;
  ilink::TraceWith([&] {
    return "retrieval: saved as " + placed.path.string() + (placed.nameTaken ? " (the name asked for was taken)" : "");
  });
  outcome.keptBeside = placed.nameTaken;
  outcome.warning = placed.warning;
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

}  // namespace tool
