#pragma once
// Counters that tests read: every request kind, status polls, completed downloads and a few
// facts about the last login and archive. With a file, each Flush rewrites it as
// "key=value" lines through a temporary file and a rename, so a reader never sees half of it.
//
// Safe from any thread: counters are atomic, texts and the file are under one lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ardo_sim {

enum class Counter : std::size_t {
  kDiscover,
  kLocate,
  kProbe,
  kUdpIgnored,
  kConnections,
  kLogin,
  kLoginAccepted,
  kLoginRefused,
  kInfo,
  kConsole,
  kPrepare,
  kStatus,
  kDownload,
  kDownloadsCompleted,
  kEcho,
  kOther,
  kNotLoggedIn,
  kProtocolErrors,
  kHostFlagWarnings,
  kCount,
};

const char* CounterName(Counter counter);

class Stats {
 public:
  explicit Stats(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  void Add(Counter counter, std::uint64_t amount = 1);
  std::uint64_t Get(Counter counter) const;
  // Named values beside the counters: uploaded_logs, last_login_host and the like.
  // Control characters in a value (it may come from the host) become '?'.
  void Set(const std::string& key, const std::string& value);
  std::string Text(const std::string& key) const;

  // Rewrites the file (no file: nothing); false when it cannot be written.
  bool Flush();
  // The file's contents as Flush writes them.
  std::string Render() const;

 private:
  std::string RenderLocked() const;
  const std::optional<std::filesystem::path> file_;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Counter::kCount)> counters_{};
  mutable std::timed_mutex mutex_;  // guards texts_ and the file
  std::map<std::string, std::string> texts_;
};

}  // namespace ardo_sim
