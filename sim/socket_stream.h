#pragma once
// A connected TCP socket as the session's byte stream. The socket is non-blocking, so no
// call can hang: reads wait with WaitReadable and their time limit; writes go through
// SendAll, which waits (at most about a second at a time) while the kernel cannot take
// more and fails when it makes no progress. With stop-and-wait flow control at most one
// frame is ever outstanding, so a write that has to wait means a host that stopped reading.
#include <cstdint>

#include "platform/socket.h"
#include "sim/host_connection.h"

namespace ardo_sim {

class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(platform::Socket& socket) : socket_(socket) {}

  StreamStatus Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms,
                    std::size_t* received) override;
  bool Write(const std::uint8_t* data, std::size_t length) override;

 private:
  platform::Socket& socket_;
};

}  // namespace ardo_sim
