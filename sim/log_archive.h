#pragma once
// The archive the host asks for: prepare (build it in the background), status (07 while
// preparing, 00 when ready), download (stream it), and after a complete download the logs
// it held count as uploaded.
//
// Threads: every method runs on the TCP side's thread. The zip is built on a thread owned
// by this object; it shares only its job (given by value), its result (written before the
// `done_` flag is released) and the cancel flag. Destruction cancels and joins it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/log_store.h"
#include "sim/reply_source.h"
#include "sim/zip_archive.h"

namespace ardo_sim {

inline constexpr std::uint8_t kStatusReady = 0x00;
inline constexpr std::uint8_t kStatusNothingPrepared = 0x01;
inline constexpr std::uint8_t kStatusBuildFailed = 0x02;
inline constexpr std::uint8_t kStatusPreparing = 0x07;

struct ArchiveSettings {
  std::filesystem::path archive_path;                // where the zip is built
  std::optional<std::uint64_t> blob_bytes;           // serve pseudo-random bytes instead of a zip
  std::optional<std::filesystem::path> served_file;  // or serve this file as it is
  std::uint32_t prepare_ms = 1500;                   // status says 07 this long after a prepare
  std::optional<std::uint32_t> prepare_polls;        // or this many polls, when given
};

// What the last prepare put in the archive (for counters and the trace).
struct ArchiveFacts {
  bool include_previous = false;
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
};

class LogArchive {
 public:
  LogArchive(LogStore& store, ArchiveSettings settings) : store_(store), settings_(std::move(settings)) {}
  ~LogArchive();
  LogArchive(const LogArchive&) = delete;
  LogArchive& operator=(const LogArchive&) = delete;

  // Starts preparing a new archive (ending one still being built). False with a reason
  // when the logs cannot be listed.
  bool Prepare(bool include_previous, std::string* error);
  // One status poll.
  std::uint8_t Status();
  // The archive when it is ready (the status said, or would say, 00); nothing otherwise.
  std::unique_ptr<ReplySource> OpenDownload(std::string* error);
  // The last frame of a download went out: its logs count as uploaded from now on.
  bool DownloadCompleted(std::string* error);

  ArchiveFacts facts() const { return facts_; }
  std::size_t uploaded_count() const { return store_.UploadedCount(); }
  // The build's error, once it has failed.
  std::string build_error() const;

 private:
  bool BuildDone() const { return done_.load(std::memory_order_acquire); }
  bool Ready() const;
  void StopBuild();

  LogStore& store_;
  const ArchiveSettings settings_;

  bool prepared_ = false;
  std::uint32_t prepared_at_ = 0;
  std::uint32_t polls_ = 0;
  std::vector<std::string> names_;  // the logs in the current archive
  ArchiveFacts facts_;

  std::thread builder_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};
  ZipResult result_;  // written by the builder before done_, read after it
};

}  // namespace ardo_sim
