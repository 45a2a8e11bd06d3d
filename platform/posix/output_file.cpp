#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/posix_text.h"

namespace platform {

namespace {

std::string Reason(const char* call) { return posix::CallFailed(call, errno); }

// The file system does not offer the call (or that flag of it). ENOTSUP is EOPNOTSUPP on Linux.
bool Unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// The folder's entries flushed to the device: without it a power cut right after the
// rename can leave the folder as it was before, with neither name.
std::string SyncFolder(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return Reason("open (the folder, to flush it)");
  std::string warning;
  // EINVAL: a file system that keeps no folder on a device (and so has nothing to flush).
  if (::fsync(handle) != 0 && errno != EINVAL) warning = Reason("fsync (the folder)");
  ::close(handle);
  return warning;
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(handle_);
}

OutputFile OutputFile::CreateNew(const std::filesystem::path& path, std::string* error, bool* nameTaken) {
  OutputFile file;
  if (nameTaken != nullptr) *nameTaken = false;
  file.handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file.handle_ < 0) {
    if (nameTaken != nullptr) *nameTaken = errno == EEXIST;
    if (error != nullptr) *error = Reason("open");
  }
  return file;
}

bool OutputFile::Write(const std::uint8_t* data, std::size_t length, std::string* error) {
  if (handle_ < 0) {
    if (error != nullptr) *error = "write: the file is not open";
    return false;
  }
  while (length > 0) {
    const ssize_t written = ::write(handle_, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (error != nullptr) *error = Reason("write");
      return false;
    }
    if (written == 0) {
      if (error != nullptr) *error = "write: no progress";
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool OutputFile::Close(std::string* error) {
  if (handle_ < 0) return true;
  const int handle = handle_;
  handle_ = kNoHandle;
  if (::fsync(handle) != 0) {
    if (error != nullptr) *error = Reason("fsync");
    ::close(handle);
    return false;
  }
  if (::close(handle) != 0) {
    if (error != nullptr) *error = Reason("close");
    return false;
  }
  return true;
}

std::filesystem::path LongFileName(const std::filesystem::path& path) { return path; }

bool RemoveFile(const std::filesystem::path& path, std::string* error) {
  if (::unlink(path.c_str()) == 0) return true;
  if (error != nullptr) *error = Reason("unlink");
  return false;
}

std::size_t MaxNameLength(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

Placement PlaceFile(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  Placement placement;
  auto failed = [&](const char* call) {
    placement.error = Reason(call);
    return placement;
  };
  auto taken = [&] {
    placement.result = PlaceResult::kNameTaken;
    return placement;
  };
  if (replace) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return failed("rename");
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return taken();
    if (!Unsupported(errno)) return failed("renameat2");
    // No such rename on this file system: a second name for the file, which fails when
    // the name exists, then the first name removed.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) != 0) placement.warning = Reason("unlink") + " (the temporary name stays)";
    } else if (errno == EEXIST) {
      return taken();
    } else if (!Unsupported(errno)) {
      return failed("link");
    } else {
      // Neither (a few network and FUSE file systems): the name is looked at and then
      // taken, with a moment between in which a file that appears would be replaced.
      struct stat existing {};
      if (::lstat(to.c_str(), &existing) == 0) return taken();
      if (std::rename(from.c_str(), to.c_str()) != 0) return failed("rename");
    }
  }
  placement.result = PlaceResult::kPlaced;
  const std::string unsynced = SyncFolder(to);
  if (!unsynced.empty()) placement.warning += (placement.warning.empty() ? "" : "; ") + unsynced;
  return placement;
}

}  // namespace platform
