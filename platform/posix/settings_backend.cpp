#include "platform/settings_backend.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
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
// A settings file reached through more symbolic links than this is taken for a loop, as
// the system itself does (its limit for one path is 40).
constexpr int kMaxLinkHops = 40;

// "call: reason" for the errno of the call that just failed.
std::string Failed(const char* call) {
  return std::string(call) + ": " + std::error_code(errno, std::generic_category()).message();
}

std::string FileText(const std::filesystem::path& path) { return "the settings file " + path.string(); }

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
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir) / ".config";
}

// One folder or file name: not empty, not "." or "..", no '/' and no NUL.
bool IsPlainName(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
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

// The whole file, when it is a regular file of at most kMaxFileSize bytes. Otherwise
// *why says what stood in the way, after "the settings file <path>".
ReadOutcome ReadWhole(const std::filesystem::path& path, std::string& text, mode_t* mode, std::string* why) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
  Descriptor fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      *why = "does not exist";
      return ReadOutcome::kMissing;
    }
    *why = "cannot be read (" + Failed("open") + ")";
    return ReadOutcome::kFailed;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    *why = "cannot be read (" + Failed("fstat") + ")";
    return ReadOutcome::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = "is not a regular file";
    return ReadOutcome::kFailed;
  }
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxFileSize) {
    *why = "is larger than 1 MiB, more than settings ever need";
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
      *why = "cannot be read (" + Failed("read") + ")";
      return ReadOutcome::kFailed;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  if (total > kMaxFileSize) {
    *why = "is larger than 1 MiB, more than settings ever need";
    return ReadOutcome::kFailed;
  }
  text.resize(total);
  return ReadOutcome::kRead;
}

// Puts the folder's entries on disk: a rename or a new entry survives a power cut only
// once its folder has been synced.
bool SyncFolder(const std::filesystem::path& folder) {
  Descriptor fd(OpenRetrying(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  return fd.valid() && fsync(fd.get()) == 0;
}

// Creates the missing folders of path, each private to the user (0700), each entered in
// its parent on disk.
bool MakeFolders(const std::filesystem::path& path, std::string* why) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) == 0) {
      SyncFolder(partial.parent_path());  // best effort: the folder is there either way
      continue;
    }
    const std::string made = Failed("mkdir");
    struct stat info {};
    if (stat(partial.c_str(), &info) != 0) {
      *why = "cannot make the folder " + partial.string() + " (" + made + ")";
      return false;
    }
    if (!S_ISDIR(info.st_mode)) {
      *why = partial.string() + " is not a folder";
      return false;
    }
  }
  return true;
}

// The file that the settings path stands for: the path itself, or the end of the chain of
// symbolic links that starts there. The instrument's other software reads that file, so
// a write must replace it, not the link. A chain that ends nowhere yet names the file to
// create.
std::optional<std::filesystem::path> FollowLinks(const std::filesystem::path& path, std::string* why) {
  std::filesystem::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      *why = FileText(path) + " cannot be reached (" + Failed("lstat") + ")";
      return std::nullopt;
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length < 0) {
      *why = FileText(path) + " is a link that cannot be read (" + Failed("readlink") + ")";
      return std::nullopt;
    }
    if (static_cast<std::size_t>(length) == target.size()) {
      *why = FileText(path) + " is a link that changed while it was read";
      return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    const std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  *why = FileText(path) + " is a loop of symbolic links (or a chain of more than " +
         std::to_string(kMaxLinkHops) + "), so it is left as it is";
  return std::nullopt;
}

// An exclusive advisory lock on the lock file within kLockLimitMs. The lock lives on a
// file of its own because the settings file is replaced by rename, which gives it a new
// inode that a lock on the old one would not cover.
bool LockWithin(int fd, const std::filesystem::path& path, std::string* why) {
  const std::uint32_t start = TickCount();
  std::uint32_t pause = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *why = "cannot lock " + path.string() + " (" + Failed("flock") + ")";
      return false;
    }
    const std::uint32_t elapsed = ElapsedMs(start, TickCount());
    if (elapsed >= kLockLimitMs) {
      *why = "other software has held the lock " + path.string() + " for over " + std::to_string(kLockLimitMs) +
             " ms";
      return false;
    }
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

// Writes text to a fresh file in the file's own folder, puts it on disk and renames it
// over the file, so that a reader sees either the old file or the new one, never a part,
// and a power cut after the write loses neither.
bool ReplaceFile(const std::filesystem::path& file, const std::string& text, mode_t mode, std::string* why) {
  const std::filesystem::path folder = file.parent_path();
  std::string temp = (folder / (file.filename().string() + ".XXXXXX")).string();
  Descriptor fd(mkostemp(temp.data(), O_CLOEXEC));  // created with mode 0600
  if (!fd.valid()) {
    *why = "cannot create a temporary file in " + folder.string() + " (" + Failed("mkostemp") + ")";
    return false;
  }
  const char* failed = nullptr;
  if (fchmod(fd.get(), mode) != 0) {
    failed = "fchmod";
  } else if (!WriteAll(fd.get(), text)) {
    failed = "write";
  } else if (fsync(fd.get()) != 0) {
    failed = "fsync";
  } else if (!fd.Close()) {
    failed = "close";
  } else if (rename(temp.c_str(), file.c_str()) != 0) {
    failed = "rename";
  }
  if (failed != nullptr) {
    *why = "cannot replace " + file.string() + " (" + Failed(failed) + ")";
    unlink(temp.c_str());
    return false;
  }
  // The rename itself survives a crash only once the folder is on disk; a failure here
  // leaves the new file in place, so it is not reported.
  SyncFolder(folder);
  return true;
}

// Whether the file may be replaced: its mode gives its owner write permission (which
// also holds for root, who may write any file), and this user may write it. *why says
// otherwise, after "the settings file <path>".
bool MayReplace(const std::filesystem::path& file, mode_t mode, std::string* why) {
  if ((mode & S_IWUSR) == 0) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    *why = std::string("is read-only (mode ") + octal + ", no write permission for its owner)";
    return false;
  }
  if (faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    *why = "may not be written by this user (" + Failed("faccessat") + ")";
    return false;
  }
  return true;
}

std::string MalformedText(const RegTextError& error) {
  if (error.line == 0) return "is malformed (" + error.what + ")";
  return "is malformed at line " + std::to_string(error.line) + " (" + error.what + ")";
}

}  // namespace

std::filesystem::path SettingsKey::FileFor(const std::string& key_path) {
  const auto location = Locate(key_path);
  return location ? location->file : std::filesystem::path();
}

std::optional<SettingsKey> SettingsKey::OpenForReading(const std::string& key_path,
                                                       SettingsReadReport* report) {
  SettingsReadReport ignored;
  SettingsReadReport& said = report != nullptr ? *report : ignored;
  said = SettingsReadReport{};
  const auto location = Locate(key_path);
  if (!location) {
    said.source = "the settings";
    said.problem = "have no file (no home folder is known)";
    return std::nullopt;
  }
  said.source = FileText(location->file);
  std::string text;
  if (ReadWhole(location->file, text, nullptr, &said.problem) != ReadOutcome::kRead) return std::nullopt;
  RegTextError error;
  const auto document = ParseRegText(text, &error);
  if (!document) {
    said.problem = MalformedText(error);
    return std::nullopt;
  }
  const RegKey* key = FindRegKey(*document, location->section);
  if (key == nullptr) {
    said.problem = "has no key [" + location->section + "]";
    return std::nullopt;
  }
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

bool SettingsKey::Write(const std::string& key_path, const std::string& name, const SettingsValue& value,
                        std::string* why) {
  std::string ignored;
  std::string& said = why != nullptr ? *why : ignored;
  said.clear();
  const auto location = Locate(key_path);
  if (!location) {
    said = "the settings have no file (no home folder is known)";
    return false;
  }
  if (!MakeFolders(location->folder, &said)) return false;
  Descriptor lock(
      OpenRetrying(location->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    said = "cannot open the lock file " + location->lock.string() + " (" + Failed("open") + ")";
    return false;
  }
  if (!LockWithin(lock.get(), location->lock, &said)) return false;

  // Through a symbolic link the file that is read and replaced is the link's target.
  const auto file = FollowLinks(location->file, &said);
  if (!file) return false;
  std::string text;
  mode_t mode = 0600;
  std::string problem;
  const ReadOutcome read = ReadWhole(*file, text, &mode, &problem);
  if (read == ReadOutcome::kFailed) {
    said = FileText(location->file) + " " + problem + ", so it is left as it is";
    return false;
  }
  // An unreadable file is left as it is: writing into a file we do not understand could
  // destroy what the other software keeps there.
  RegTextError error;
  if (read == ReadOutcome::kRead && !ParseRegText(text, &error)) {
    said = FileText(location->file) + " " + MalformedText(error) + ", so it is left as it is";
    return false;
  }
  const auto updated = UpdateRegText(text, location->section, name, value);
  if (!updated) {
    said = "the value name \"" + name + "\" cannot be written in the registry's text";
    return false;
  }
  if (read == ReadOutcome::kRead && *updated == text) return true;
  // Replacing goes by rename, which the folder's permissions allow and the file's do not
  // stop: a file its owner made read-only would be replaced all the same. Such a file, or
  // one this user may not write, is the owner's decision and is left as it is.
  if (read == ReadOutcome::kRead && !MayReplace(*file, mode, &problem)) {
    said = FileText(location->file) + " " + problem + ", so it is left as it is";
    return false;
  }
  return ReplaceFile(*file, *updated, mode, &said);
  // The lock goes with its descriptor.
}

}  // namespace platform
