/*
 * Wraps POSIX IPv4 sockets behind Socket and a few free functions, turning each errno into a
 * SocketStatus that carries a SocketError kind and a message naming the failed call. Calls that a
 * signal can interrupt are repeated up to kInterruptRetries times, and running out is reported as
 * EINTR. Shutdown() sets shut_down_ before calling shutdown, so the end of stream or the errors
 * that follow in blocked or later calls come back as kClosed "socket was shut down" instead of as
 * raw failures. Close() releases the descriptor and clears that flag. Addresses and ports cross
 * the interface in host byte order, converted by MakeAddress and HostOrder.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/posix_text.h"

namespace platform {
namespace {

// A call interrupted by a signal is repeated; the bound only guards against a signal storm.
constexpr int kInterruptRetries = 100;

// Only the listed errno values get their own kind; every other value becomes kOther. EWOULDBLOCK
// is guarded because where it equals EAGAIN a second case label with the same value would not
// compile.
SocketError Classify(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return SocketError::kWouldBlock;
    case EINPROGRESS:
    case EALREADY:
      return SocketError::kInProgress;
    case EISCONN:
      return SocketError::kAlreadyConnected;
    case ECONNREFUSED:
      return SocketError::kRefused;
    case EADDRINUSE:
      return SocketError::kAddressInUse;
    case EBADF:
    case ENOTSOCK:
      return SocketError::kClosed;
    default:
      return SocketError::kOther;
  }
}

// For failures that set errno: the kind comes from Classify and the message from
// posix::CallFailed.
SocketStatus Failure(const std::string& call, int error) {
  return SocketStatus{Classify(error), posix::CallFailed(call, error)};
}

// For failures with no errno behind them: the message is "call: reason" and the kind is given by
// the caller.
SocketStatus Failure(SocketError kind, const std::string& call, const std::string& reason) {
  return SocketStatus{kind, call + ": " + reason};
}

SocketStatus NotOpen(const std::string& call) {
  return Failure(SocketError::kClosed, call, "socket is not open");
}

SocketStatus ShutDown(const char* call) { return Failure(SocketError::kClosed, call, "socket was shut down"); }

// recv on a stream socket, retried after a signal. After our own Shutdown() the kernel
// reports an end of stream; it is told apart from the peer closing. With MSG_DONTWAIT,
// "nothing yet" is its own failure (kWouldBlock), also after a shutdown.
SocketStatus ReceiveStream(int handle, const std::atomic<bool>& shutDown, void* buffer, std::size_t capacity,
                           std::size_t* received, int flags) {
  if (received != nullptr) *received = 0;
  if (handle < 0) return NotOpen("recv");
  for (int attempt = 0; attempt < kInterruptRetries; ++attempt) {
    const ssize_t n = ::recv(handle, buffer, capacity, flags);
    if (n >= 0) {
      // A zero-byte result means end of stream only when there was room to read into. After our
      // own Shutdown() it is reported as kClosed, while the peer closing stays a success with 0
      // received. With capacity 0, zero bytes is the expected answer and is never treated as end
      // of stream.
      if (n == 0 && capacity > 0 && shutDown) return ShutDown("recv");
      if (received != nullptr) *received = static_cast<std::size_t>(n);
      return SocketStatus{};
    }
    const int error = errno;
    if (error == EINTR) continue;
    // This check comes before the shutdown test, so a non-blocking read with nothing queued is
    // kWouldBlock even after Shutdown().
    if ((flags & MSG_DONTWAIT) != 0 && (error == EAGAIN || error == EWOULDBLOCK)) return Failure("recv", error);
    if (shutDown) return ShutDown("recv");
    return Failure("recv", error);
  }
  // Reached only after 100 interrupted attempts in a row; EINTR classifies as kOther.
  return Failure("recv", EINTR);
}

// Both inputs are in host order. For example 0x7F000001 and port 8080 are stored byte-swapped on a
// little-endian host, as the sockets API expects.
sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

// The sockets API takes every address family through a generic pointer.
const sockaddr* AsGeneric(const sockaddr_in* sa) { return reinterpret_cast<const sockaddr*>(sa); }
sockaddr* AsGeneric(sockaddr_in* sa) { return reinterpret_cast<sockaddr*>(sa); }

std::uint32_t HostOrder(const sockaddr_in& sa) { return ntohl(sa.sin_addr.s_addr); }

int OpenHandle(int type, SocketStatus* status) {
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
  const int handle = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // The status is written only when the caller asked for it; the handle is returned either way and
  // is negative on failure.
  if (status != nullptr) *status = handle < 0 ? Failure("socket", errno) : SocketStatus{};
  return handle;
}

SocketStatus SetOption(int handle, int level, int name, int value, const char* what) {
  const std::string call = std::string("setsockopt(") + what + ")";
  if (handle < 0) return NotOpen(call);
  if (::setsockopt(handle, level, name, &value, sizeof value) != 0) return Failure(call, errno);
  return SocketStatus{};
}

}  // namespace

bool StartSocketLibrary(SocketLibraryVersion* obtained) {
  // Nothing to start on POSIX; the version is the one the link asks for.
  if (obtained != nullptr) *obtained = SocketLibraryVersion{2, 2};
  return true;
}

void StopSocketLibrary() {}

bool HostName(std::string* name) {
  if (name == nullptr) return false;
  char buffer[256] = {};
  // The size passed leaves the last byte untouched, and that byte is then forced to NUL, because a
  // truncated name may come back unterminated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return false;
  buffer[sizeof buffer - 1] = '\0';
  std::string text(buffer);
  if (text.size() > 63) text.resize(63);  // a 64-byte field with its NUL
  *name = text;
  return true;
}

Socket Socket::OpenUdp(SocketStatus* status) {
  const int handle = OpenHandle(SOCK_DGRAM, status);
  return handle < 0 ? Socket() : Socket(handle);
}

Socket Socket::OpenTcp(SocketStatus* status) {
  const int handle = OpenHandle(SOCK_STREAM, status);
  return handle < 0 ? Socket() : Socket(handle);
}

SocketStatus Socket::SetNonBlocking(bool non_blocking) {
  if (handle_ < 0) return NotOpen("fcntl");
  const int flags = ::fcntl(handle_, F_GETFL);
  if (flags < 0) return Failure("fcntl", errno);
  // F_SETFL is called only when the flag actually changes, so asking for the current mode costs
  // one fcntl call.
  const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(handle_, F_SETFL, wanted) != 0) return Failure("fcntl", errno);
  return SocketStatus{};
}

SocketStatus Socket::SetBroadcast(bool enable) {
  return SetOption(handle_, SOL_SOCKET, SO_BROADCAST, enable ? 1 : 0, "SO_BROADCAST");
}

SocketStatus Socket::SetNoDelay(bool enable) {
  return SetOption(handle_, IPPROTO_TCP, TCP_NODELAY, enable ? 1 : 0, "TCP_NODELAY");
}

SocketStatus Socket::SetReuseAddress(bool enable) {
  return SetOption(handle_, SOL_SOCKET, SO_REUSEADDR, enable ? 1 : 0, "SO_REUSEADDR");
}

SocketStatus Socket::SetReceiveTimeout(std::uint32_t milliseconds) {
  if (handle_ < 0) return NotOpen("setsockopt(SO_RCVTIMEO)");
  timeval limit{};
  // Splits milliseconds into seconds and microseconds; for example 2500 ms becomes 2 s and 500000
  // µs. A value of 0 means no timeout for SO_RCVTIMEO.
  limit.tv_sec = static_cast<time_t>(milliseconds / 1000u);
  limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000u) * 1000u);
  if (::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return Failure("setsockopt(SO_RCVTIMEO)", errno);
  }
  return SocketStatus{};
}

SocketStatus Socket::Bind(std::uint32_t address, std::uint16_t port) {
  if (handle_ < 0) return NotOpen("bind");
  const sockaddr_in sa = MakeAddress(address, port);
  if (::bind(handle_, AsGeneric(&sa), sizeof sa) != 0) return Failure("bind", errno);
  return SocketStatus{};
}

SocketStatus Socket::Listen(int backlog) {
  if (handle_ < 0) return NotOpen("listen");
  if (::listen(handle_, backlog) != 0) return Failure("listen", errno);
  return SocketStatus{};
}

Socket Socket::Accept(SocketStatus* status, std::uint32_t* peer_address) {
  SocketStatus local;
  // result aliases the caller's status, or a local one when status is null, so each path below
  // assigns it exactly once.
  SocketStatus& result = status != nullptr ? *status : local;
  if (handle_ < 0) {
    result = NotOpen("accept");
    return Socket();
  }
  for (int attempt = 0; attempt < kInterruptRetries; ++attempt) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // accept4 without SOCK_NONBLOCK: the new socket is blocking whatever the listener is.
    const int handle = ::accept4(handle_, AsGeneric(&peer), &size, SOCK_CLOEXEC);
    if (handle >= 0) {
      // A peer of any other family is reported as address 0.
      if (peer_address != nullptr) *peer_address = peer.sin_family == AF_INET ? HostOrder(peer) : 0;
      result = SocketStatus{};
      return Socket(handle);
    }
    const int error = errno;
    if (error == EINTR) continue;
    // After Shutdown() any failure of accept, whatever its errno, is reported as kClosed.
    result = shut_down_ ? ShutDown("accept") : Failure("accept", error);
    return Socket();
  }
  result = Failure("accept", EINTR);
  return Socket();
}

SocketStatus Socket::Connect(std::uint32_t address, std::uint16_t port) {
  if (handle_ < 0) return NotOpen("connect");
  const sockaddr_in sa = MakeAddress(address, port);
  for (int attempt = 0; attempt < kInterruptRetries; ++attempt) {
    if (::connect(handle_, AsGeneric(&sa), sizeof sa) == 0) return SocketStatus{};
    const int error = errno;
    // An interrupted connect goes on in the background; asking again reports its state.
    if (error == EINTR) continue;
    // Once an interrupted connect is repeated, Classify reports a connect still pending as
    // kInProgress and a finished one as kAlreadyConnected.
    return Failure("connect", error);
  }
  return Failure("connect", EINTR);
}

SocketStatus Socket::SendTo(const void* data, std::size_t length, std::uint32_t address, std::uint16_t port,
                            std::size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (handle_ < 0) return NotOpen("sendto");
  const sockaddr_in sa = MakeAddress(address, port);
  for (int attempt = 0; attempt < kInterruptRetries; ++attempt) {
    const ssize_t n = ::sendto(handle_, data, length, MSG_NOSIGNAL, AsGeneric(&sa), sizeof sa);
    if (n >= 0) {
      if (sent != nullptr) *sent = static_cast<std::size_t>(n);
      return SocketStatus{};
    }
    const int error = errno;
    if (error == EINTR) continue;
    // EPIPE after our own Shutdown() is reported as kClosed; without a shutdown it keeps its
    // errno-based kind.
    if (error == EPIPE && shut_down_) return ShutDown("sendto");
    return Failure("sendto", error);
  }
  return Failure("sendto", EINTR);
}

SocketStatus Socket::ReceiveFrom(void* buffer, std::size_t capacity, std::size_t* received,
                                 std::uint32_t* from_address) {
  if (received != nullptr) *received = 0;
  if (from_address != nullptr) *from_address = 0;
  if (handle_ < 0) return NotOpen("recvfrom");
  for (int attempt = 0; attempt < kInterruptRetries; ++attempt) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    // MSG_TRUNC makes the call report the datagram's real length, so that one larger than
    // the buffer is noticed instead of being passed on cut short.
    const ssize_t n = ::recvfrom(handle_, buffer, capacity, MSG_TRUNC, AsGeneric(&from), &size);
    if (n >= 0) {
      const auto length = static_cast<std::size_t>(n);
      // Only an empty result that filled in no sender address counts as the wake-up caused by
      // Shutdown(); an empty datagram from a real sender still fills in the address.
      if (length == 0 && size == 0 && shut_down_) return ShutDown("recvfrom");
      // For example a 1500-byte datagram read into a 1024-byte buffer gives kTruncated, and
      // received stays 0.
      if (length > capacity) {
        return Failure(SocketError::kTruncated, "recvfrom",
                       "datagram of " + std::to_string(length) + " bytes does not fit the buffer of " +
                           std::to_string(capacity));
      }
      if (received != nullptr) *received = length;
      // The sender is written only when the kernel returned a whole IPv4 address; otherwise it
      // stays 0.
      if (from_address != nullptr && size >= sizeof from && from.sin_family == AF_INET) {
        *from_address = HostOrder(from);
      }
      return SocketStatus{};
    }
    const int error = errno;
    if (error == EINTR) continue;
    return Failure("recvfrom", error);
  }
  return Failure("recvfrom", EINTR);
}

SocketStatus Socket::Send(const void* data, std::size_t length, std::size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (handle_ < 0) return NotOpen("send");
  for (int attempt = 0; attempt < kInterruptRetries; ++attempt) {
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a SIGPIPE.
    const ssize_t n = ::send(handle_, data, length, MSG_NOSIGNAL);
    if (n >= 0) {
      if (sent != nullptr) *sent = static_cast<std::size_t>(n);
      return SocketStatus{};
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EPIPE && shut_down_) return ShutDown("send");
    return Failure("send", error);
  }
  return Failure("send", EINTR);
}

SocketStatus Socket::SendAll(const void* data, std::size_t length) {
  // Each pass either moves at least one byte or waits (bounded) until the socket takes more.
  constexpr int kWritableWaitMs = 1000;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < length) {
    std::size_t sent = 0;
    // Each pass sends the slice not yet taken, from bytes + done to the end.
    SocketStatus status = Send(bytes + done, length - done, &sent);
    if (status.error == SocketError::kWouldBlock) {
      pollfd entry{handle_, POLLOUT, 0};
      // Waits up to one second for room. A timeout, or a poll error other than EINTR, returns the
      // kWouldBlock status of the failed send.
      const int ready = ::poll(&entry, 1, kWritableWaitMs);
      if (ready > 0) continue;
      if (ready < 0 && errno == EINTR) continue;
      return status;
    }
    if (!status.ok()) return status;
    // A successful send of zero bytes while bytes remain would make the loop repeat forever, so it
    // is a failure.
    if (sent == 0) return Failure(SocketError::kOther, "send", "no bytes were taken");
    done += sent;
  }
  return SocketStatus{};
}

SocketStatus Socket::Receive(void* buffer, std::size_t capacity, std::size_t* received) {
  return ReceiveStream(handle_, shut_down_, buffer, capacity, received, 0);
}

SocketStatus Socket::ReceiveNow(void* buffer, std::size_t capacity, std::size_t* received) {
  return ReceiveStream(handle_, shut_down_, buffer, capacity, received, MSG_DONTWAIT);
}

bool Socket::WaitReadable(std::uint32_t timeout_ms) const {
  if (handle_ < 0) return false;
  // poll takes an int; anything longer than ~24 days is as good as forever.
  const int limit = timeout_ms > 0x7FFFFFFFu ? -1 : static_cast<int>(timeout_ms);
  pollfd entry{handle_, POLLIN, 0};
  // POLLHUP and POLLERR also count as readable, so that the read that follows reports the end of
  // stream or the error.
  const int ready = ::poll(&entry, 1, limit);
  // An interruption counts as not readable: the caller's own deadline decides what next.
  return ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void Socket::Shutdown() {
  if (handle_ < 0) return;
  // The flag is set before the shutdown call, so threads woken by it already see it when they
  // classify their result.
  shut_down_ = true;
  // An unconnected UDP socket answers ENOTCONN but still wakes its blocked receivers;
  // there is nothing more to do in either case.
  ::shutdown(handle_, SHUT_RDWR);
}

void Socket::Close() {
  if (handle_ < 0) return;
  const int handle = handle_;
  // The handle is cleared before closing, so this object never refers to a descriptor number the
  // system may hand out again. shut_down_ is reset for the same reason.
  handle_ = kNoHandle;
  shut_down_ = false;
  // No retry on EINTR: on Linux the descriptor is released whatever close returns.
  ::close(handle);
}

SocketStatus Socket::LocalEndpoint(std::uint32_t* address, std::uint16_t* port) const {
  if (handle_ < 0) return NotOpen("getsockname");
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(handle_, AsGeneric(&local), &size) != 0) return Failure("getsockname", errno);
  if (address != nullptr) *address = HostOrder(local);
  // Both results are in host order. After a bind to port 0, this reports the port the system
  // chose.
  if (port != nullptr) *port = ntohs(local.sin_port);
  return SocketStatus{};
}

}  // namespace platform
