#include "platform/socket.h"

// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <climits>
#include <cstdint>
#include <string>

#include "platform/win32/win32_text.h"

// Winsock on the same contract as the POSIX sockets. Where the two differ:
// - A SOCKET is kept in the class's int. Socket handles are kernel handles, and the
//   system documents that only a handle's lower 32 bits are significant; a value that
//   would not fit is refused when the socket is opened.
// - Shutdown() ends a receive blocked on another thread by cancelling the socket's
//   pending I/O as well: shutdown() alone does not wake a blocked recvfrom on a UDP
//   socket, nor a blocked accept.
// - The texts for the common errors are the POSIX ones ("Connection refused"), so that a
//   message reads the same on every platform; other errors get the system's own text.
namespace platform {
namespace {

// Winsock must be started before any socket call. The link starts and checks it itself
// (StartSocketLibrary); a socket opened without that, by a test or a tool, still works:
// the first use starts the library once for the life of the process.
bool EnsureLibrary() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET ToSocket(NativeHandle handle) { return static_cast<SOCKET>(handle); }

const char* PosixText(int error) {
  switch (error) {
    case WSAEWOULDBLOCK:
      return "Resource temporarily unavailable";
    case WSAEINPROGRESS:
      return "Operation now in progress";
    case WSAEALREADY:
      return "Operation already in progress";
    case WSAEISCONN:
      return "Transport endpoint is already connected";
    case WSAENOTCONN:
      return "Transport endpoint is not connected";
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAECONNABORTED:
      return "Software caused connection abort";
    case WSAETIMEDOUT:
      return "Connection timed out";
    case WSAEADDRINUSE:
      return "Address already in use";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    case WSAENETUNREACH:
      return "Network is unreachable";
    case WSAENETDOWN:
      return "Network is down";
    case WSAEHOSTUNREACH:
      return "No route to host";
    case WSAEACCES:
      return "Permission denied";
    case WSAEMSGSIZE:
      return "Message too long";
    case WSAENOBUFS:
      return "No buffer space available";
    case WSAEINVAL:
      return "Invalid argument";
    case WSAENOTSOCK:
      return "Socket operation on non-socket";
    case WSAESHUTDOWN:
      return "Cannot send after transport endpoint shutdown";
    case WSAEAFNOSUPPORT:
      return "Address family not supported by protocol";
    case WSAEMFILE:
      return "Too many open files";
    case WSANOTINITIALISED:
      return "the socket library is not started";
    default:
      return nullptr;
  }
}

std::string Reason(int error) {
  const char* text = PosixText(error);
  if (text != nullptr) return text;
  return win32::ErrorText(static_cast<unsigned long>(error)) + " (" + std::to_string(error) + ")";
}

SocketError Classify(int error) {
  switch (error) {
    case WSAEWOULDBLOCK:
      return SocketError::kWouldBlock;
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return SocketError::kInProgress;
    case WSAEISCONN:
      return SocketError::kAlreadyConnected;
    case WSAECONNREFUSED:
      return SocketError::kRefused;
    case WSAEADDRINUSE:
      return SocketError::kAddressInUse;
    case WSAEMSGSIZE:
      return SocketError::kTruncated;
    case WSAENOTSOCK:
    case WSAESHUTDOWN:
      return SocketError::kClosed;
    default:
      return SocketError::kOther;
  }
}

SocketStatus Failure(const std::string& call, int error) {
  return SocketStatus{Classify(error), call + ": " + Reason(error)};
}

SocketStatus Failure(SocketError kind, const std::string& call, const std::string& reason) {
  return SocketStatus{kind, call + ": " + reason};
}

SocketStatus LastFailure(const std::string& call) { return Failure(call, WSAGetLastError()); }

SocketStatus NotOpen(const std::string& call) {
  return Failure(SocketError::kClosed, call, "socket is not open");
}

SocketStatus ShutDown(const char* call) { return Failure(SocketError::kClosed, call, "socket was shut down"); }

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

// Winsock lengths are ints; a larger request is cut to what one call can take, which the
// callers treat like any short send or receive.
int CallLength(std::size_t length) {
  return length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// A new socket's handle, or kNoHandle with the status set.
NativeHandle OpenHandle(int type, int protocol, SocketStatus* status) {
  SocketStatus local;
  SocketStatus& result = status != nullptr ? *status : local;
  if (!EnsureLibrary()) {
    result = Failure(SocketError::kOther, "WSAStartup", "the socket library cannot be started");
    return -1;
  }
  // Not inherited by child processes, like SOCK_CLOEXEC; systems before Windows 7 SP1 do
  // not know the flag and get an inheritable socket instead.
  SOCKET handle = WSASocketW(AF_INET, type, protocol, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    handle = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  }
  if (handle == INVALID_SOCKET) {
    result = LastFailure("socket");
    return kNoHandle;
  }
  result = SocketStatus{};
  return static_cast<NativeHandle>(handle);
}

SocketStatus SetOption(NativeHandle handle, int level, int name, int value, const char* what) {
  const std::string call = std::string("setsockopt(") + what + ")";
  if (handle < 0) return NotOpen(call);
  if (setsockopt(ToSocket(handle), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return LastFailure(call);
  }
  return SocketStatus{};
}

// Waits for one of `events` on the socket within the limit (kWaitForever: no limit).
// The revents, or 0 on timeout or failure.
SHORT Poll(NativeHandle handle, SHORT events, std::uint32_t timeout_ms) {
  WSAPOLLFD entry{};
  entry.fd = ToSocket(handle);
  entry.events = events;
  const INT limit = timeout_ms > static_cast<std::uint32_t>(INT_MAX) ? -1 : static_cast<INT>(timeout_ms);
  if (WSAPoll(&entry, 1, limit) <= 0) return 0;
  return entry.revents;
}

}  // namespace

bool StartSocketLibrary(SocketLibraryVersion* obtained) {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  // The version the library expects us to use: the low byte is the major number.
  if (obtained != nullptr) {
    *obtained = SocketLibraryVersion{LOBYTE(data.wVersion), HIBYTE(data.wVersion)};
  }
  return true;
}

void StopSocketLibrary() { WSACleanup(); }

bool HostName(std::string* name) {
  if (name == nullptr || !EnsureLibrary()) return false;
  char buffer[256] = {};
  if (gethostname(buffer, static_cast<int>(sizeof buffer - 1)) != 0) return false;
  buffer[sizeof buffer - 1] = '\0';
  std::string text(buffer);
  if (text.size() > 63) text.resize(63);  // a 64-byte field with its NUL
  *name = text;
  return true;
}

Socket Socket::OpenUdp(SocketStatus* status) {
  const NativeHandle handle = OpenHandle(SOCK_DGRAM, IPPROTO_UDP, status);
  if (handle < 0) return Socket();
  // A port-unreachable answer to an earlier datagram would otherwise fail the next
  // receive with "connection reset", which means nothing for a datagram socket. Systems
  // that do not know the control do not report it either.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(ToSocket(handle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
           nullptr);
  return Socket(handle);
}

Socket Socket::OpenTcp(SocketStatus* status) {
  const NativeHandle handle = OpenHandle(SOCK_STREAM, IPPROTO_TCP, status);
  return handle < 0 ? Socket() : Socket(handle);
}

SocketStatus Socket::SetNonBlocking(bool non_blocking) {
  if (handle_ < 0) return NotOpen("ioctlsocket(FIONBIO)");
  u_long mode = non_blocking ? 1u : 0u;
  if (ioctlsocket(ToSocket(handle_), static_cast<long>(FIONBIO), &mode) != 0)
    return LastFailure("ioctlsocket(FIONBIO)");
  return SocketStatus{};
}

SocketStatus Socket::SetBroadcast(bool enable) {
  return SetOption(handle_, SOL_SOCKET, SO_BROADCAST, enable ? 1 : 0, "SO_BROADCAST");
}

SocketStatus Socket::SetNoDelay(bool enable) {
  return SetOption(handle_, IPPROTO_TCP, TCP_NODELAY, enable ? 1 : 0, "TCP_NODELAY");
}

SocketStatus Socket::SetReuseAddress(bool /*enable*/) {
  // What POSIX programs want from SO_REUSEADDR, binding a listener again while old
  // connections on its port wait out their time, Windows allows by default. Its own
  // SO_REUSEADDR means something else: a second socket may take over a port that is in
  // use. So nothing is set.
  if (handle_ < 0) return NotOpen("setsockopt(SO_REUSEADDR)");
  return SocketStatus{};
}

SocketStatus Socket::SetReceiveTimeout(std::uint32_t milliseconds) {
  if (handle_ < 0) return NotOpen("setsockopt(SO_RCVTIMEO)");
  const DWORD limit = milliseconds;  // Winsock takes milliseconds, 0 for none
  if (setsockopt(ToSocket(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit) != 0) {
    return LastFailure("setsockopt(SO_RCVTIMEO)");
  }
  return SocketStatus{};
}

SocketStatus Socket::Bind(std::uint32_t address, std::uint16_t port) {
  if (handle_ < 0) return NotOpen("bind");
  const sockaddr_in sa = MakeAddress(address, port);
  if (bind(ToSocket(handle_), AsGeneric(&sa), sizeof sa) != 0) return LastFailure("bind");
  return SocketStatus{};
}

SocketStatus Socket::Listen(int backlog) {
  if (handle_ < 0) return NotOpen("listen");
  if (listen(ToSocket(handle_), backlog) != 0) return LastFailure("listen");
  return SocketStatus{};
}

Socket Socket::Accept(SocketStatus* status, std::uint32_t* peer_address) {
  SocketStatus local;
  SocketStatus& result = status != nullptr ? *status : local;
  if (handle_ < 0) {
    result = NotOpen("accept");
    return Socket();
  }
  sockaddr_in peer{};
  int size = sizeof peer;
  const SOCKET accepted = accept(ToSocket(handle_), AsGeneric(&peer), &size);
  if (accepted == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    result = shut_down_ ? ShutDown("accept") : Failure("accept", error);
    return Socket();
  }
  Socket connection(static_cast<NativeHandle>(accepted));
  // An accepted socket inherits the listener's non-blocking mode; the contract says it
  // starts blocking.
  SocketStatus blocking = connection.SetNonBlocking(false);
  if (!blocking.ok()) {
    result = blocking;
    return Socket();
  }
  if (peer_address != nullptr) *peer_address = peer.sin_family == AF_INET ? HostOrder(peer) : 0;
  result = SocketStatus{};
  return connection;
}

SocketStatus Socket::Connect(std::uint32_t address, std::uint16_t port) {
  if (handle_ < 0) return NotOpen("connect");
  const sockaddr_in sa = MakeAddress(address, port);
  if (connect(ToSocket(handle_), AsGeneric(&sa), sizeof sa) == 0) return SocketStatus{};
  const int error = WSAGetLastError();
  if (error == WSAEISCONN) return Failure("connect", error);  // kAlreadyConnected
  if (error != WSAEWOULDBLOCK && error != WSAEALREADY && error != WSAEINVAL) {
    return Failure("connect", error);
  }
  // A non-blocking connect is under way (Winsock reports the first call as "would
  // block", and later ones in ways that vary between versions). Its state is read from
  // the socket itself: writable once connected, an error once it failed.
  const SHORT events = Poll(handle_, POLLWRNORM, 0);
  if ((events & (POLLERR | POLLHUP)) != 0) {
    int pending = 0;
    int size = sizeof pending;
    if (getsockopt(ToSocket(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) == 0 &&
        pending != 0) {
      return Failure("connect", pending);
    }
  } else if ((events & POLLWRNORM) != 0) {
    return SocketStatus{};  // the call that first sees the connection up reports success
  }
  if (error == WSAEINVAL) return Failure("connect", error);
  return Failure(SocketError::kInProgress, "connect", Reason(WSAEINPROGRESS));
}

SocketStatus Socket::SendTo(const void* data, std::size_t length, std::uint32_t address, std::uint16_t port,
                            std::size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (handle_ < 0) return NotOpen("sendto");
  const sockaddr_in sa = MakeAddress(address, port);
  const int n = sendto(ToSocket(handle_), static_cast<const char*>(data), CallLength(length), 0, AsGeneric(&sa),
                       sizeof sa);
  if (n == SOCKET_ERROR) {
    if (shut_down_) return ShutDown("sendto");
    return LastFailure("sendto");
  }
  if (sent != nullptr) *sent = static_cast<std::size_t>(n);
  return SocketStatus{};
}

SocketStatus Socket::ReceiveFrom(void* buffer, std::size_t capacity, std::size_t* received,
                                 std::uint32_t* from_address) {
  if (received != nullptr) *received = 0;
  if (from_address != nullptr) *from_address = 0;
  if (handle_ < 0) return NotOpen("recvfrom");
  sockaddr_in from{};
  int size = sizeof from;
  const int n = recvfrom(ToSocket(handle_), static_cast<char*>(buffer), CallLength(capacity), 0,
                         AsGeneric(&from), &size);
  if (n == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (shut_down_) return ShutDown("recvfrom");
    if (error == WSAEMSGSIZE) {
      // Winsock delivers the datagram's first bytes and drops the rest; it is lost whole.
      return Failure(SocketError::kTruncated, "recvfrom",
                     "datagram larger than the buffer of " + std::to_string(capacity) + " bytes");
    }
    return Failure("recvfrom", error);
  }
  if (received != nullptr) *received = static_cast<std::size_t>(n);
  if (from_address != nullptr && size >= static_cast<int>(sizeof from) && from.sin_family == AF_INET) {
    *from_address = HostOrder(from);
  }
  return SocketStatus{};
}

SocketStatus Socket::Send(const void* data, std::size_t length, std::size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (handle_ < 0) return NotOpen("send");
  const int n = send(ToSocket(handle_), static_cast<const char*>(data), CallLength(length), 0);
  if (n == SOCKET_ERROR) {
    if (shut_down_) return ShutDown("send");
    return LastFailure("send");
  }
  if (sent != nullptr) *sent = static_cast<std::size_t>(n);
  return SocketStatus{};
}

SocketStatus Socket::SendAll(const void* data, std::size_t length) {
  // Each pass either moves at least one byte or waits (bounded) until the socket takes more.
  constexpr std::uint32_t kWritableWaitMs = 1000;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < length) {
    std::size_t sent = 0;
    SocketStatus status = Send(bytes + done, length - done, &sent);
    if (status.error == SocketError::kWouldBlock) {
      if ((Poll(handle_, POLLWRNORM, kWritableWaitMs) & (POLLWRNORM | POLLERR | POLLHUP)) != 0) continue;
      return status;
    }
    if (!status.ok()) return status;
    if (sent == 0) return Failure(SocketError::kOther, "send", "no bytes were taken");
    done += sent;
  }
  return SocketStatus{};
}

SocketStatus Socket::Receive(void* buffer, std::size_t capacity, std::size_t* received) {
  if (received != nullptr) *received = 0;
  if (handle_ < 0) return NotOpen("recv");
  const int n = recv(ToSocket(handle_), static_cast<char*>(buffer), CallLength(capacity), 0);
  if (n == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (shut_down_) return ShutDown("recv");
    // The receive time limit ran out: as on POSIX, nothing to read now.
    if (error == WSAETIMEDOUT) return Failure(SocketError::kWouldBlock, "recv", Reason(WSAEWOULDBLOCK));
    return Failure("recv", error);
  }
  // After our own Shutdown() the stream reports its end; tell it apart from the peer closing.
  if (n == 0 && capacity > 0 && shut_down_) return ShutDown("recv");
  if (received != nullptr) *received = static_cast<std::size_t>(n);
  return SocketStatus{};
}

SocketStatus Socket::ReceiveNow(void* buffer, std::size_t capacity, std::size_t* received) {
  if (received != nullptr) *received = 0;
  if (handle_ < 0) return NotOpen("recv");
  // Winsock has no per-call "do not wait" flag, and switching the socket to non-blocking
  // mode would change it for the threads that block on it: look first, then receive what
  // is there (a readable stream socket returns at once, also at its end or on an error).
  if ((Poll(handle_, POLLRDNORM, 0) & (POLLRDNORM | POLLHUP | POLLERR)) == 0) {
    if (shut_down_) return ShutDown("recv");
    return Failure(SocketError::kWouldBlock, "recv", Reason(WSAEWOULDBLOCK));
  }
  return Receive(buffer, capacity, received);
}

bool Socket::WaitReadable(std::uint32_t timeout_ms) const {
  if (handle_ < 0) return false;
  // A listening socket reports a waiting connection as readable, too.
  return (Poll(handle_, POLLRDNORM, timeout_ms) & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
}

void Socket::Shutdown() {
  if (handle_ < 0) return;
  shut_down_ = true;
  // Both directions, so that the peer sees the end of the stream; an unconnected socket
  // answers "not connected", which changes nothing here.
  shutdown(ToSocket(handle_), SD_BOTH);
  // A call blocked on another thread (recvfrom, recv, accept) ends with "aborted".
  CancelIoEx(reinterpret_cast<HANDLE>(ToSocket(handle_)), nullptr);
}

void Socket::Close() {
  if (handle_ < 0) return;
  const NativeHandle handle = handle_;
  handle_ = kNoHandle;
  shut_down_ = false;
  closesocket(ToSocket(handle));
}

SocketStatus Socket::LocalEndpoint(std::uint32_t* address, std::uint16_t* port) const {
  if (handle_ < 0) return NotOpen("getsockname");
  sockaddr_in local{};
  int size = sizeof local;
  if (getsockname(ToSocket(handle_), AsGeneric(&local), &size) != 0) return LastFailure("getsockname");
  if (address != nullptr) *address = HostOrder(local);
  if (port != nullptr) *port = ntohs(local.sin_port);
  return SocketStatus{};
}

}  // namespace platform
