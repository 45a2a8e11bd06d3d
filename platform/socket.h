#pragma once
// An owned IPv4 socket. Addresses are host-order uint32 (first dotted component most
// significant); the conversion to network order happens here and nowhere above.
//
// Thread contract: one thread may block in Receive while another calls Shutdown(); that
// is how a blocking receive is ended. Close() must only be called once no other thread
// can use the socket any more (the owner joins its threads first).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/native_handle.h"

namespace platform {

enum class SocketError {
  kNone,
  kWouldBlock,        // non-blocking call with nothing to do now
  kInProgress,        // non-blocking connect started or still running
  kAlreadyConnected,  // connect on a socket that is connected
  kRefused,
  kAddressInUse,
  kTruncated,  // datagram larger than the buffer: it is lost
  kClosed,     // the socket is not open, or was shut down
  kOther,
};

// The outcome of one call: the error class and, on failure, the call's name with the
// system's reason ("sendto: Network is unreachable"). A caller that does not look at it
// says so, with its reason (static_cast<void>).
struct [[nodiscard]] SocketStatus {
  SocketError error = SocketError::kNone;
  std::string message;
  bool ok() const { return error == SocketError::kNone; }
};

// The socket library: Winsock needs start-up and a version check, POSIX needs nothing.
// Reports the version obtained as major and minor.
struct SocketLibraryVersion {
  int major = 0;
  int minor = 0;
};
bool StartSocketLibrary(SocketLibraryVersion* obtained);
void StopSocketLibrary();

// This computer's host name, cut to fit a 64-byte NUL-terminated field.
bool HostName(std::string* name);

class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  static Socket OpenUdp(SocketStatus* status);
  static Socket OpenTcp(SocketStatus* status);

  bool valid() const { return handle_ >= 0; }

  SocketStatus SetNonBlocking(bool non_blocking);
  SocketStatus SetBroadcast(bool enable);
  [[nodiscard]] SocketStatus SetNoDelay(bool enable);
  SocketStatus SetReuseAddress(bool enable);
  // Bounds a blocking Receive; 0 removes the bound.
  SocketStatus SetReceiveTimeout(std::uint32_t milliseconds);

  SocketStatus Bind(std::uint32_t address, std::uint16_t port);
  SocketStatus Listen(int backlog);
  // Blocking accept; the new socket is blocking. Reports the peer's address.
  Socket Accept(SocketStatus* status, std::uint32_t* peer_address);
  // Non-blocking: kInProgress while pending, kAlreadyConnected once up.
  SocketStatus Connect(std::uint32_t address, std::uint16_t port);

  // Datagrams. ReceiveFrom reports the sender; a datagram that does not fit is kTruncated.
  SocketStatus SendTo(const void* data, std::size_t length, std::uint32_t address, std::uint16_t port,
                      std::size_t* sent);
  SocketStatus ReceiveFrom(void* buffer, std::size_t capacity, std::size_t* received,
                           std::uint32_t* from_address);

  // Stream. Send writes once (no retry loop); SendAll loops until every byte is out.
  // Receive returns 0 bytes with kNone when the peer closed the connection, and kClosed
  // once this side called Shutdown().
  SocketStatus Send(const void* data, std::size_t length, std::size_t* sent);
  SocketStatus SendAll(const void* data, std::size_t length);
  SocketStatus Receive(void* buffer, std::size_t capacity, std::size_t* received);
  // Receive without waiting: kWouldBlock when no byte is there now.
  [[nodiscard]] SocketStatus ReceiveNow(void* buffer, std::size_t capacity, std::size_t* received);

  // How a ReceiveSoon went, so that its caller can stop looking where looking does not pay.
  struct SpinReport {
    bool caught = false;   // the bytes came while it looked
    bool crowded = false;  // the look was cut short: this thread was kept off its processor
                           // (another thread wants it), so looking took time from that one
  };
  // A Receive for bytes due within microseconds (the next frame of a reply that was just
  // acknowledged): it looks without sleeping for up to spin_us microseconds, then blocks as
  // Receive does. On a machine whose idle processors halt, waking a sleeping thread costs
  // tens of microseconds, more than the look. The look is bounded by spin_us; it also ends
  // as soon as the thread finds itself kept waiting for its processor.
  [[nodiscard]] SocketStatus ReceiveSoon(void* buffer, std::size_t capacity, std::size_t* received,
                                         std::uint32_t spin_us, SpinReport* report = nullptr);

  // Waits until a receive (or accept) would not block, or the limit passes. True when
  // readable; false on timeout or error.
  bool WaitReadable(std::uint32_t timeout_ms) const;

  // Ends blocking calls on other threads (both directions); the handle stays open.
  void Shutdown();
  void Close();

  // Local address and port after Bind or Connect.
  SocketStatus LocalEndpoint(std::uint32_t* address, std::uint16_t* port) const;

 private:
  explicit Socket(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
  // Set by Shutdown() so that the end of a receive it caused reads as kClosed, not as the
  // peer closing; atomic because Shutdown() comes from another thread.
  std::atomic<bool> shut_down_{false};
};

}  // namespace platform
