#include "platform/socket.h"

// What every platform's socket shares: ownership moves, and closing on destruction.
namespace platform {

Socket::Socket(Socket&& other) noexcept
    : handle_(other.handle_), shut_down_(other.shut_down_.load()) {
  other.handle_ = kNoHandle;
  other.shut_down_ = false;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    shut_down_ = other.shut_down_.load();
    other.handle_ = kNoHandle;
    other.shut_down_ = false;
  }
  return *this;
}

Socket::~Socket() { Close(); }

}  // namespace platform
