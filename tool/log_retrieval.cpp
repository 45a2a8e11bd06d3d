#include "tool/log_retrieval.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "link/wire/ii_codec.h"
#include "link/result_codes.h"
#include "link/trace.h"
#include "platform/output_file.h"
#include "platform/tick.h"
#include "tool/archive_file.h"

namespace tool {

namespace {

// The longest a pause between polls goes without a look at the cancel: a signal handler
// sets the flag but cannot wake the pause.
constexpr std::uint32_t kCancelLookMs = 50;
// The longest the check of an archive may take once a cancel has come: a real archive is
// checked well within it, and the user who cancelled is not kept waiting on a crafted one.
constexpr std::uint32_t kCheckAfterCancelMs = 1000;

RetrievalOutcome Ended(RetrievalOutcome outcome, RetrievalResult result) {
  outcome.result = result;
  // A saved archive, or an empty one, leaves nothing to fetch again.
  if (result == RetrievalResult::kSaved || result == RetrievalResult::kEmpty)
    outcome.mayCountAsUploaded = false;
  return outcome;
}

// The pause before a status poll; false when it ended because of a cancel.
bool PauseBeforePoll(CancelToken* cancel, platform::Clock& clock) {
  if (cancel == nullptr) {
    clock.Sleep(kStatusPollIntervalMs);
    return true;
  }
  const std::uint32_t start = clock.Now();
  for (;;) {
    const std::uint32_t elapsed = platform::ElapsedMs(start, clock.Now());
    if (elapsed >= kStatusPollIntervalMs) return !cancel->cancelled();
    if (!cancel->Pause(std::min(kStatusPollIntervalMs - elapsed, kCancelLookMs), clock)) return false;
  }
}

std::string CodeText(std::int32_t code) {
  const char* text = ilink::ResultCodeText(code);
  return std::to_string(code) + (text != nullptr ? std::string(" ") + text : "");
}

// The status byte of a reply, or "no reply" when the exchange failed (the byte in the
// buffer is then an earlier reply's).
std::string StatusText(std::uint8_t status, std::int32_t result) {
  if (result != 0) return "no reply";
  switch (status) {
    case 0:
      return "0 (ready)";
    case kStatusPreparing:
      return "7 (preparing)";
    default:
      return std::to_string(status) + " (an error)";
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
    case ArchiveState::kDamaged:
      return "damaged: " + check.problem;
    case ArchiveState::kNotFullyChecked:
      return "not fully checked: " + check.problem;
    case ArchiveState::kCancelled:
      return "cancelled";
    case ArchiveState::kUnreadable:
      return "unreadable: " + check.problem;
  }
  return "?";
}

// The checked archive, block by block, to the stream; false with the reason.
bool CopyToStream(const std::filesystem::path& file, ArchiveStream& stream, const std::atomic<bool>* cancel,
                  std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "the spooled archive cannot be read";
    return false;
  }
  std::vector<char> block(1 << 16);
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0 && !stream.Write(reinterpret_cast<const std::uint8_t*>(block.data()),
                                 static_cast<std::size_t>(got), cancel, error)) {
      return false;
    }
    if (!in) break;
  }
  if (in.bad()) {
    *error = "the spooled archive cannot be read";
    return false;
  }
  return stream.Flush(error);
}

}  // namespace

RetrievalOutcome RetrieveLogArchive(ilink::CInstrumentInterface& link, const ArchiveDownloader& download,
                                    const RetrievalOptions& options) {
  RetrievalOutcome outcome;
  outcome.target = options.target;
  outcome.replaceAllowed = options.replaceAllowed;
  auto cancelled = [&] { return options.cancel != nullptr && options.cancel->cancelled(); };
  auto report = [&](const RetrievalProgress& progress) {
    if (options.progress) options.progress(progress);
  };

  // The file first: a folder that cannot be written is reported before the instrument
  // spends time on an archive that could not be saved. An archive for a stream waits in
  // a spool of its own (declared first, so that it goes after the file in it).
  SpoolFolder spool;
  if (options.stream != nullptr) {
    outcome.target.clear();
    if (!spool.Make(&outcome.reason)) return Ended(outcome, RetrievalResult::kWriteFailed);
    outcome.toStream = true;
  }
  const std::filesystem::path target = options.stream != nullptr ? spool.path() / "archive.zip"
                                                                 : options.target;
  // Only a file that is there now is the one the caller allowed to be replaced.
  std::error_code ec;
  const bool replaceable = options.replaceAllowed &&
                           std::filesystem::exists(platform::LongFileName(target), ec);
  ArchiveFile archive(target);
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
    const std::string status = outcome.linkResult != 0 ? std::string("no reply")
                                                       : "status " + std::to_string(reply[1]) +
                                                             (reply[1] == 0 ? " (accepted)" : " (refused)");
    return std::string("retrieval: prepare (logs uploaded before ") +
           (options.includePrevious ? "included" : "left out") + "): " + status + ", result " +
           CodeText(outcome.linkResult);
  });
  if (cancelled()) return Ended(outcome, RetrievalResult::kCancelled);
  // No reply: the instrument may still answer it, and nothing more is asked on this link.
  if (outcome.linkResult != 0) return Ended(outcome, RetrievalResult::kNoAnswer);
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
    if (!PauseBeforePoll(options.cancel, clock)) return Ended(outcome, RetrievalResult::kCancelled);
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
             std::to_string(platform::ElapsedMs(started, clock.Now())) +
             " ms: " + StatusText(reply[1], outcome.linkResult) + ", result " + CodeText(outcome.linkResult);
    });
    if (cancelled()) return Ended(outcome, RetrievalResult::kCancelled);
    // A poll without a reply ends the retrieval, whatever an earlier reply said: the byte
    // in the buffer is that reply's, and a lost connection (a pulled cable, a restarted
    // instrument) would otherwise keep it "preparing" for ever.
    if (outcome.linkResult != 0) return Ended(outcome, RetrievalResult::kNoAnswer);
    if (reply[1] == kStatusPreparing) continue;
    if (reply[1] != 0) {
      outcome.instrumentStatus = reply[1];
      return Ended(outcome, RetrievalResult::kPreparationFailed);
    }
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
  // From here on every failure comes after the request went out (a refused request sends
  // nothing): the instrument may have sent it all, and count the logs as uploaded.
  outcome.mayCountAsUploaded = outcome.linkResult != ilink::kDownloadNotSent;
  ilink::TraceWith([&] {
    const std::uint32_t ms = platform::ElapsedMs(downloadStarted, clock.Now());
    return "retrieval: download: " + std::to_string(frames) + " frames with data, " +
           std::to_string(outcome.bytes) + " bytes in " + std::to_string(ms) + " ms (" +
           RateText(outcome.bytes, ms) + "), result " + CodeText(outcome.linkResult);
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
  // A cancel that came while the last frames were written is answered by finishing as
  // usual: the instrument has sent everything and may count the logs as uploaded.
  const bool cancelledInLastFrames = cancelled();
  // Zero bytes is no archive, whatever the instrument meant by it (an over-long status
  // reply is taken as "ready" and may be followed by an empty delivery).
  if (outcome.bytes == 0) return Ended(outcome, RetrievalResult::kEmpty);
  if (!archive.Finish(&outcome.reason)) return Ended(outcome, RetrievalResult::kWriteFailed);

  progress.phase = RetrievalProgress::Phase::kChecking;
  report(progress);
  ArchiveCheckOptions checkOptions;
  checkOptions.limits = options.checkLimits;
  // The whole archive is here: a cancel no longer throws it away. One that comes from now
  // on cuts the check short, and the archive is kept as not fully checked; after one that
  // came in the last frames the check runs as usual, within a second.
  if (cancelledInLastFrames) {
    checkOptions.limits.timeMs = std::min(checkOptions.limits.timeMs, kCheckAfterCancelMs);
  } else if (options.cancel != nullptr) {
    checkOptions.cancel = options.cancel->flag();
  }
  outcome.check = CheckArchive(archive.temporaryPath(), checkOptions);
  if (outcome.check.state == ArchiveState::kCancelled) {
    outcome.check.state = ArchiveState::kNotFullyChecked;
    outcome.check.problem = "not fully checked: the check was cancelled";
  }
  ilink::TraceWith([&] { return "retrieval: archive check: " + CheckText(outcome.check); });
  switch (outcome.check.state) {
    case ArchiveState::kUnreadable:  // the file went away under us (its folder was removed)
      outcome.reason = outcome.check.problem;
      return Ended(outcome, RetrievalResult::kWriteFailed);
    case ArchiveState::kIntact:
    case ArchiveState::kDamaged:
    case ArchiveState::kNotFullyChecked:
    case ArchiveState::kCancelled:
      break;
  }

  outcome.sha256 = archive.Digest();
  if (options.skipEmpty && outcome.check.intact && outcome.check.entries == 0) {
    ilink::TraceWith([] { return std::string("retrieval: no log file in the archive; not kept"); });
    archive.Discard();
    outcome.nothingNew = true;
    return Ended(outcome, RetrievalResult::kSaved);
  }
  if (options.stream != nullptr) {
    if (!CopyToStream(archive.temporaryPath(), *options.stream,
                      options.cancel != nullptr ? options.cancel->flag() : nullptr, &outcome.reason)) {
      ilink::TraceWith([&] { return "retrieval: the stream failed: " + outcome.reason; });
      return Ended(outcome, RetrievalResult::kWriteFailed);
    }
    return Ended(outcome, RetrievalResult::kSaved);
  }

  // Only an archive that checks out may take the place of an existing file.
  const ArchiveFile::Placed placed = archive.Place(replaceable && outcome.check.intact);
  if (placed.result != platform::PlaceResult::kPlaced) {
    outcome.reason = placed.error;
    return Ended(outcome, RetrievalResult::kWriteFailed);
  }
  outcome.path = placed.path;
  ilink::TraceWith([&] {
    return "retrieval: saved as " + placed.path.string() +
           (placed.nameTaken ? " (the name asked for was taken)" : "");
  });
  outcome.keptBeside = placed.nameTaken;
  outcome.warning = placed.warning;
  return Ended(outcome, RetrievalResult::kSaved);
}

bool MayPassOnRetry(const RetrievalOutcome& outcome) {
  switch (outcome.result) {
    case RetrievalResult::kNoAnswer:
    case RetrievalResult::kCutOff:
    case RetrievalResult::kPreparationFailed:
      return true;
    case RetrievalResult::kSaved:
    case RetrievalResult::kEmpty:
    case RetrievalResult::kPrepareRefused:
    case RetrievalResult::kPreparationTimedOut:
    case RetrievalResult::kWriteFailed:
    case RetrievalResult::kCancelled:
      return false;
  }
  return false;
}

RetrievalOutcome RetrieveLogArchive(ilink::CTCPInstrumentInterface& link, const RetrievalOptions& options) {
  const ArchiveDownloader download = [&link](const ilink::DownloadSink& sink, const std::atomic<bool>* cancel) {
    return link.DownloadToFile(sink, cancel);
  };
  // Every wait of the link watches the cancel too, so that a reply that does not come
  // cannot hold it up. The link is left as the retrieval leaves it (out of step after an
  // unanswered request or an unfinished download); the session decides what follows.
  link.WatchCancel(options.cancel != nullptr ? options.cancel->flag() : nullptr);
  RetrievalOutcome outcome = RetrieveLogArchive(link, download, options);
  link.WatchCancel(nullptr);
  return outcome;
}

}  // namespace tool
