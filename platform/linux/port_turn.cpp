// The turn is a Unix socket bound to an abstract name ("\0tressel-udp-port-23125"): the
// name exists while the socket is open and vanishes when it is closed, by the holder or
// by the kernel when the holder dies, and it lives in the network namespace, as the port
// does. No file is made, so there is nothing another user could leave behind or delete.
#include "platform/port_turn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/posix/posix_text.h"

namespace platform {

void PortTurn::Release() {
  if (handle_ != kNoHandle) ::close(handle_);
  handle_ = kNoHandle;
}

PortTurn PortTurn::TryTake(std::uint16_t port) {
  PortTurn turn;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    turn.problem_ = posix::CallFailed("socket", errno);
    return turn;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "tressel-udp-port-" + std::to_string(port);
  // sun_path[0] stays NUL: the abstract namespace. The name's length is the address's.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    turn.state_ = State::kHeld;
    turn.handle_ = fd;
    return turn;
  }
  const int error = errno;
  ::close(fd);
  if (error == EADDRINUSE) {
    turn.state_ = State::kTaken;
  } else {
    turn.problem_ = posix::CallFailed("bind", error);
  }
  return turn;
}

}  // namespace platform
