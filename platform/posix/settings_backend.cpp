#include "platform/settings_backend.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/reg_file.h"
#include "platform/tick.h"

namespace platform {
namespace {

// Settings files are a few hundred bytes; anything past this is not ours to read.
constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;
// Every lock wait in the project is bounded at one second.
constexpr std::uint32_t kLockLimitMs = 1000;
// The longest pause between two attempts at the lock. flock offers no timed wait, so the
// wait polls, starting at 1 ms and doubling, which keeps a short hold cheap and a long
// one from costing more than a few dozen wake-ups.
constexpr std::uint32_t kLockPollMaxMs = 32;
// A call interrupted by a signal is repeated; the bound only guards against a signal storm.
constexpr int kInterruptRetries = 100;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // The result of close(), which reports a failed delayed write.
  bool Close() {
    if (fd_ < 0) return true;
    const int result = close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

struct KeyLocation {
  std::filesystem::path folder;
  std::filesystem::path file;
  std::filesystem::path lock;
  std::string section;  // "HKEY_CURRENT_USER\<key path>"
};

// $XDG_CONFIG_HOME when it is an absolute path, as the base directory rules ask; otherwise
// ~/.config, with ~ from $HOME or, failing that, the password database.
std::optional<std::filesystem::path> ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".config";
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir) / ".config";
}

// One folder or file name: not empty, not "." or "..", no '/' and no NUL.
bool IsPlainName(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

// "Software\<first>\<second>" -> <config>/<first>/<second>.reg; other shapes have no file.
std::optional<KeyLocation> Locate(const std::string& key_path) {
  const std::string_view path(key_path);
  const std::size_t first_sep = path.find('\\');
  if (first_sep == std::string_view::npos) return std::nullopt;
  const std::size_t second_sep = path.find('\\', first_sep + 1);
  if (second_sep == std::string_view::npos) return std::nullopt;
  const std::string_view root = path.substr(0, first_sep);
  const std::string_view first = path.substr(first_sep + 1, second_sep - first_sep - 1);
  const std::string_view second = path.substr(second_sep + 1);
  if (!SameAsciiIgnoringCase(root, "Software") || !IsPlainName(first) || !IsPlainName(second) ||
      second.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto home = ConfigHome();
  if (!home) return std::nullopt;
  KeyLocation location;
  location.folder = *home / std::string(first);
  location.file = location.folder / (std::string(second) + ".reg");
  location.lock = location.folder / (std::string(second) + ".reg.lock");
  location.section = "HKEY_CURRENT_USER\\" + key_path;
  return location;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  for (int attempt = 0; attempt < kInterruptRetries; ++attempt) {
    const int fd = open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
  return -1;
}

enum class ReadOutcome { kRead, kMissing, kFailed };

// The whole file, when it is a regular file of at most kMaxFileSize bytes.
ReadOutcome ReadWhole(const std::filesystem::path& path, std::string& text, mode_t* mode) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
  Descriptor fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kFailed;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxFileSize) {
    return ReadOutcome::kFailed;
  }
  if (mode != nullptr) *mode = info.st_mode & 07777;
  // Room for one byte more than the file's size, growing up to one byte past the limit,
  // which tells a file that grew past it from one that fits.
  text.assign(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t total = 0;
  int interrupts = 0;
  for (;;) {
    if (total == text.size()) {
      if (text.size() > kMaxFileSize) break;
      text.resize(text.size() * 2 < kMaxFileSize + 1 ? text.size() * 2 : kMaxFileSize + 1);
    }
    const ssize_t got = read(fd.get(), text.data() + total, text.size() - total);
    if (got < 0) {
      if (errno == EINTR && ++interrupts < kInterruptRetries) continue;
      return ReadOutcome::kFailed;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  if (total > kMaxFileSize) return ReadOutcome::kFailed;
  text.resize(total);
  return ReadOutcome::kRead;
}

// Creates the missing folders of path, each private to the user (0700).
bool MakeFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) == 0) continue;
    struct stat info {};
    if (stat(partial.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

// An exclusive advisory lock on the lock file within kLockLimitMs. The lock lives on a
// file of its own because the settings file is replaced by rename, which gives it a new
// inode that a lock on the old one would not cover.
bool LockWithin(int fd) {
  const std::uint32_t start = TickCount();
  std::uint32_t pause = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const std::uint32_t elapsed = ElapsedMs(start, TickCount());
    if (elapsed >= kLockLimitMs) return false;
    const std::uint32_t remaining = kLockLimitMs - elapsed;
    SleepMs(pause < remaining ? pause : remaining);
    if (pause < kLockPollMaxMs) pause *= 2;
  }
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  int interrupts = 0;
  while (done < text.size()) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR && ++interrupts < kInterruptRetries) continue;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Writes text to a fresh file in the folder and renames it over the settings file, so
// that a reader sees either the old file or the new one, never a part.
bool ReplaceFile(const KeyLocation& location, const std::string& text, mode_t mode) {
  std::string temp = (location.folder / (location.file.filename().string() + ".XXXXXX")).string();
  Descriptor fd(mkostemp(temp.data(), O_CLOEXEC));  // created with mode 0600
  if (!fd.valid()) return false;
  const bool written = fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), text) &&
                       fsync(fd.get()) == 0 && fd.Close() &&
                       rename(temp.c_str(), location.file.c_str()) == 0;
  if (!written) {
    unlink(temp.c_str());
    return false;
  }
  // The rename itself survives a crash only once the folder is on disk; a failure here
  // leaves the new file in place, so it is not reported.
  Descriptor folder(OpenRetrying(location.folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (folder.valid()) fsync(folder.get());
  return true;
}

}  // namespace

std::filesystem::path SettingsKey::FileFor(const std::string& key_path) {
  const auto location = Locate(key_path);
  return location ? location->file : std::filesystem::path();
}

std::optional<SettingsKey> SettingsKey::OpenForReading(const std::string& key_path) {
  const auto location = Locate(key_path);
  if (!location) return std::nullopt;
  std::string text;
  if (ReadWhole(location->file, text, nullptr) != ReadOutcome::kRead) return std::nullopt;
  const auto document = ParseRegText(text);
  if (!document) return std::nullopt;
  const RegKey* key = FindRegKey(*document, location->section);
  if (key == nullptr) return std::nullopt;
  SettingsKey opened;
  for (const RegValue& value : key->values) opened.values_.emplace_back(value.name, value.value);
  return opened;
}

std::optional<SettingsValue> SettingsKey::Read(const std::string& name) const {
  for (const auto& [stored, value] : values_) {
    if (SameAsciiIgnoringCase(stored, name)) return value;
  }
  return std::nullopt;
}

bool SettingsKey::Write(const std::string& key_path, const std::string& name,
                        const SettingsValue& value) {
  const auto location = Locate(key_path);
  if (!location || !MakeFolders(location->folder)) return false;
  Descriptor lock(OpenRetrying(location->lock.c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!lock.valid() || !LockWithin(lock.get())) return false;

  std::string text;
  mode_t mode = 0600;
  const ReadOutcome read = ReadWhole(location->file, text, &mode);
  if (read == ReadOutcome::kFailed) return false;
  // An unreadable file is left as it is: writing into a file we do not understand could
  // destroy what the other software keeps there.
  const auto updated = UpdateRegText(text, location->section, name, value);
  if (!updated) return false;
  if (read == ReadOutcome::kRead && *updated == text) return true;
  return ReplaceFile(*location, *updated, mode);
  // The lock goes with its descriptor.
}

}  // namespace platform
