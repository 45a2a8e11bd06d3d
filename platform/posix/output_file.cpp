#include "platform/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/posix_text.h"

namespace platform {

namespace {
std::string Reason(const char* call) { return posix::CallFailed(call, errno); }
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

OutputFile OutputFile::CreateNew(const std::filesystem::path& path, std::string* error) {
  OutputFile file;
  file.handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file.handle_ < 0 && error != nullptr) *error = Reason("open");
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

bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string* error) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    if (error != nullptr) *error = Reason("rename");
    return false;
  }
  return true;
}

}  // namespace platform
