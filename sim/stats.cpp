#include "sim/stats.h"

#include <chrono>
#include <fstream>
#include <system_error>

#include "platform/timed_lock.h"

namespace ardo_sim {
namespace {

// Each locked step waits at most this long. On a timeout Set drops the value, Text and Render
// return empty, and Flush returns false, so a held lock cannot stall a server thread.
constexpr std::chrono::milliseconds kLockWait{1000};

// Indexed by the Counter value, so this order must match the enum. These are the keys printed
// before '='.
constexpr const char* kCounterNames[] = {
    "discover",
    "locate",
    "probe",
    "udp_ignored",
    "connections",
    "login",
    "login_accepted",
    "login_refused",
    "info",
    "console",
    "prepare",
    "status",
    "download",
    "downloads_completed",
    "echo",
    "other",
    "not_logged_in",
    "protocol_errors",
    "host_flag_warnings",
};
// Catches a counter added to the enum without a name here, or the reverse; without it, CounterName
// could read past the array.
static_assert(std::size(kCounterNames) == static_cast<std::size_t>(Counter::kCount));

}  // namespace

const char* CounterName(Counter counter) { return kCounterNames[static_cast<std::size_t>(counter)]; }

void Stats::Add(Counter counter, std::uint64_t amount) {
  // Relaxed order is enough: each counter stands alone and only its total is read, never its order
  // against other memory.
  counters_[static_cast<std::size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
}

std::uint64_t Stats::Get(Counter counter) const {
  return counters_[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
}

void Stats::Set(const std::string& key, const std::string& value) {
  platform::TimedLock lock(mutex_, kLockWait);
  if (!lock.owns_lock()) return;
  std::string clean = value;
  for (char& c : clean) {
    // Bytes below 0x20 and DEL become '?', so a host-sent newline cannot split one key=value line
    // into two; for example "a\nb" is stored as "a?b".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  texts_[key] = std::move(clean);
}

std::string Stats::Text(const std::string& key) const {
  platform::TimedLock lock(mutex_, kLockWait);
  if (!lock.owns_lock()) return {};
  const auto it = texts_.find(key);
  return it == texts_.end() ? std::string() : it->second;
}

std::string Stats::Render() const {
  platform::TimedLock lock(mutex_, kLockWait);
  if (!lock.owns_lock()) return {};
  return RenderLocked();
}

// The caller must hold mutex_, since texts_ is read unlocked. Counters are loaded one at a time,
// so together they are not one snapshot.
std::string Stats::RenderLocked() const {
  std::string out;
  for (std::size_t i = 0; i < counters_.size(); ++i) {
    out += kCounterNames[i];
    out += '=';
    out += std::to_string(counters_[i].load(std::memory_order_relaxed));
    out += '\n';
  }
  for (const auto& [key, value] : texts_) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

bool Stats::Flush() {
  // With no file there is nothing to keep in step, so this counts as success.
  if (!file_) return true;
  platform::TimedLock lock(mutex_, kLockWait);
  if (!lock.owns_lock()) return false;
  const std::string contents = RenderLocked();
  std::filesystem::path temporary = *file_;
  // For example "stats.txt" becomes "stats.txt.tmp" in the same folder, so the rename stays on one
  // file system.
  temporary += ".tmp";
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream << contents;
    stream.flush();
    // On a failed write the rename is skipped, and the previous file stays as it was.
    if (!stream) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, *file_, ec);
  return !ec;
}

}  // namespace ardo_sim
