#include "sim/socket_stream.h"

namespace ardo_sim {

StreamStatus SocketStream::Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms,
                                std::size_t* received) {
  *received = 0;
  // WaitReadable also returns early on a signal; the non-blocking receive then finds
  // nothing and the caller simply waits again.
  socket_.WaitReadable(timeout_ms);
  const platform::SocketStatus status = socket_.Receive(buffer, capacity, received);
  if (status.error == platform::SocketError::kWouldBlock) return StreamStatus::kTimeout;
  if (!status.ok() || *received == 0) return StreamStatus::kClosed;
  return StreamStatus::kData;
}

bool SocketStream::Write(const std::uint8_t* data, std::size_t length) {
  return socket_.SendAll(data, length).ok();
}

}  // namespace ardo_sim
