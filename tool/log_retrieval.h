#pragma once
// The retrieval of the instrument's log archive: prepare (with or without the logs
// uploaded before), poll the archive's status every 500 ms while the instrument prepares
// it, then download it into a temporary file in the target folder (tool/archive_file.h),
// check it there, and give it the final name only when the last frame has arrived, every
// write succeeded and the bytes are on the device. On any failure the temporary file is
// removed and a file that already had the final name is left untouched.
//
// A file of the final name is replaced only when the caller allows it (--force, or the
// dialog's overwrite question) and the new archive checks out: an empty delivery is no
// archive at all, and an archive that is damaged or not fully checked never destroys the
// file it would replace; it is kept under a free name beside it instead, as is an archive
// whose final name was taken during the retrieval without replacing being allowed.
//
// Everything that becomes of the archive is decided here, for every front end: with
// `skipEmpty`, an archive that checks out but holds no log file is not kept (it never
// takes the place of a file); with a `stream` (tressel-fetch --output -), the archive is
// spooled in a private folder, checked there, then written to the stream, and the spool
// removed. A file of the final name is replaced only when it was there when the
// retrieval began: one that appears meanwhile is nobody's to replace. The SHA-256 is
// taken while the bytes are written.
//
// Runs on the caller's thread (the dialog's worker, or the command line's main thread).
// A cancel on the options' token, from any other thread or from a signal handler, is seen
// within a tenth of a second whatever the retrieval waits for (a pause between polls, a
// reply, the next frame), until the last frame of the archive has arrived. After that the
// instrument has sent everything and may count the logs as uploaded, so the archive is
// written and saved as usual; a cancel then only cuts its check short (the archive is saved
// as not fully checked).
//
// A status poll that gets no reply ends the retrieval (kNoAnswer): the connection may be
// gone, and the status byte of an earlier reply says nothing about now. Nothing more is
// asked on the link then; what becomes of the connection is the session's business
// (tool/instrument_session.h).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "link/instrument_interface.h"
#include "link/tcp_instrument_interface.h"
#include "platform/clock.h"
#include "tool/archive_check.h"
#include "tool/cancel_token.h"

namespace tool {

inline constexpr std::uint32_t kStatusPollIntervalMs = 500;
inline constexpr std::uint32_t kArchiveReplyCapacity = 10;
inline constexpr std::uint8_t kStatusPreparing = 7;

enum class RetrievalResult {
  kSaved,                // the whole archive is at `path` (check says what it holds)
  kEmpty,                // the instrument delivered no bytes: there is no archive
  kPrepareRefused,       // the instrument refused to prepare (status in instrumentStatus)
  kPreparationFailed,    // a status poll reported an error (status in instrumentStatus)
  kPreparationTimedOut,  // still preparing when the caller's limit passed
  kNoAnswer,             // the instrument stopped answering before the download began
  kCutOff,               // the download began but did not finish
  kWriteFailed,          // the file could not be written (reason says why)
  kCancelled,
};

struct [[nodiscard]] RetrievalOutcome {
  RetrievalResult result = RetrievalResult::kNoAnswer;
  std::uint8_t instrumentStatus = 0;  // the status byte of a refusal or failure
  std::int32_t linkResult = 0;        // the link's code of the last exchange
  std::uint64_t bytes = 0;            // archive bytes received
  std::uint32_t statusPolls = 0;
  std::filesystem::path target;  // the final name asked for
  std::filesystem::path path;    // where the archive is (kSaved): target, or a free name
  bool keptBeside = false;       // kSaved at a free name: target was taken and is as it was
  bool replaceAllowed = false;   // the caller allowed replacing target
  bool arrivedWhole = false;     // the last frame arrived (the instrument may count the logs)
  // A failure that came after the download request was sent: the instrument may already
  // count these logs as uploaded, and only asking for the previously uploaded logs too
  // gets them again.
  bool mayCountAsUploaded = false;
  std::string reason;   // the system's reason (kWriteFailed)
  std::string warning;  // kSaved, but the name may not survive a power cut
  ArchiveCheck check;   // the archive's check (kSaved)
  // kSaved with skipEmpty: intact without any log file, so not kept (path is empty).
  bool nothingNew = false;
  // The archive went to the options' stream (kSaved: wholly; kWriteFailed: the stream
  // failed, reason says why). path is empty.
  bool toStream = false;
  // Of the archive kept or streamed, as sha256sum prints it.
  std::optional<std::string> sha256;
};

// Whether a retrieval that ended so may succeed when tried again later: the instrument
// could not be reached, stopped answering, cut the download off or failed to prepare.
// Not a refusal, a time limit of the caller's, a write failure, a cancel or an empty
// delivery: trying again would end the same way or against the user's wish.
bool MayPassOnRetry(const RetrievalOutcome& outcome);

// Where an archive goes when it has no name of its own (tressel-fetch --output -).
class ArchiveStream {
 public:
  virtual ~ArchiveStream() = default;
  // Writes every byte or says why not. Ends early, false, once `cancel` (when given) is
  // set, also while the reader is not reading.
  virtual bool Write(const std::uint8_t* data, std::size_t length, const std::atomic<bool>* cancel,
                     std::string* error) = 0;
  // Everything written so far is handed on; false with the reason when it cannot be.
  virtual bool Flush(std::string* error) = 0;
};

struct RetrievalProgress {
  enum class Phase { kPreparing, kDownloading, kChecking } phase = Phase::kPreparing;
  std::uint32_t preparingMs = 0;  // time since the prepare request
  std::uint32_t statusPolls = 0;
  std::uint64_t bytes = 0;  // received so far
};

struct RetrievalOptions {
  bool includePrevious = false;
  std::filesystem::path target;  // the final name, already ending in ".zip"
  // A file of the final name may be replaced (--force, or the user said yes to the
  // overwrite question); without it such a file is never replaced.
  bool replaceAllowed = false;
  // Stops a preparation that takes longer; none means wait as long as the instrument says.
  std::optional<std::chrono::milliseconds> preparationLimit;
  CancelToken* cancel = nullptr;
  ArchiveCheckLimits checkLimits;
  // The poll pauses and the preparation limit read this clock (none: the system clock).
  platform::Clock* clock = nullptr;
  // An intact archive without any log file is not kept.
  bool skipEmpty = false;
  // Where the archive goes instead of `target` (which is then unused); see above.
  ArchiveStream* stream = nullptr;
  // Called on the retrieving thread after every poll and every frame.
  std::function<void(const RetrievalProgress&)> progress;
};

// Streams the archive (request 0x19) into the sink; returns the link's result code.
using ArchiveDownloader =
    std::function<std::int32_t(const ilink::DownloadSink& sink, const std::atomic<bool>* cancel)>;

// The retrieval over any link, with the download done by `download`.
RetrievalOutcome RetrieveLogArchive(ilink::CInstrumentInterface& link, const ArchiveDownloader& download,
                                    const RetrievalOptions& options);
// The retrieval over the TCP link.
RetrievalOutcome RetrieveLogArchive(ilink::CTCPInstrumentInterface& link, const RetrievalOptions& options);

}  // namespace tool
