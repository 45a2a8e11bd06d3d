#include "sim/tcp_server.h"

#include "link/wire/dotted_address.h"
#include "platform/tick.h"
#include "sim/limits.h"
#include "sim/socket_stream.h"

namespace ardo_sim {

// How often a port that a fault keeps closed looks again whether it may open.
constexpr std::uint32_t kClosedSliceMs = 5;

bool TcpServer::Listen(std::string* error) {
  platform::SocketStatus status;
  platform::Socket socket = platform::Socket::OpenTcp(&status);
  if (!socket.valid()) {
    *error = status.message;
    return false;
  }
  // Connections of an earlier run (or an earlier listening socket of this one) may still
  // hold the port in TIME_WAIT.
  status = socket.SetReuseAddress(true);
  if (status.ok()) status = socket.Bind(bind_address_, port_);
  if (status.ok()) status = socket.Listen(4);
  if (status.ok()) status = socket.SetNonBlocking(true);
  if (!status.ok()) {
    *error = "TCP port " + std::to_string(port_) + ": " + status.message;
    return false;
  }
  listener_ = std::move(socket);
  return true;
}

bool TcpServer::Open(std::string* error) {
  if (!Listen(error)) return false;
  if (Delayed()) listener_.Close();
  // Counted before "ardo-sim: ready", so that a search that comes at once, before Run has
  // begun, opens the port too.
  locates_at_close_ = stats_.Get(Counter::kLocate);
  return true;
}

bool TcpServer::Delayed() const { return faults_.accept_delay_ms > 0 || faults_.accept_after_locate; }

bool TcpServer::StaysClosed(std::uint32_t closed_at) const {
  if (faults_.accept_after_locate) return stats_.Get(Counter::kLocate) == locates_at_close_;
  return platform::ElapsedMs(closed_at, platform::TickCount()) < faults_.accept_delay_ms;
}

void TcpServer::Serve(platform::Socket connection, std::uint32_t peer, const std::atomic<bool>& stop,
                      bool* yielded) {
  stats_.Add(Counter::kConnections);
  stats_.Flush();
  trace_.Request("tcp connection from " + ilink::DottedText(peer));
  *yielded = false;
  if (!connection.SetNonBlocking(true).ok() || !connection.SetNoDelay(true).ok()) {
    trace_.Problem("tcp connection from " + ilink::DottedText(peer) + ": cannot be set up");
    return;
  }
  SocketStream stream(connection);
  HostConnection host(stream, instrument_, faults_, stats_, trace_, limits_, stop);
  const ConnectionEnd end = host.Run([this] { return listener_.WaitReadable(0); });
  *yielded = end == ConnectionEnd::kYielded;
  trace_.Request("tcp connection from " + ilink::DottedText(peer) + " ends: " + ConnectionEndText(end));
  connection.Close();
}

void TcpServer::Run(const std::atomic<bool>& stop) {
  const bool delayed = Delayed();
  std::uint32_t closed_at = platform::TickCount();
  bool reported = false;
  while (!stop.load()) {
    if (!listener_.valid()) {
      if (StaysClosed(closed_at)) {
        // Short slices: the port opens within a few milliseconds of the search's answer
        // (counted before it is sent), long before the host's next round of polls ends.
        platform::SleepMs(kClosedSliceMs);
        continue;
      }
      std::string error;
      if (!Listen(&error)) {
        if (!reported) trace_.Problem(error + "; trying again");
        reported = true;
        platform::SleepMs(kPollSliceMs);
        continue;
      }
      reported = false;
      trace_.Request("tcp port open");
    }
    if (!listener_.WaitReadable(kPollSliceMs)) continue;
    platform::SocketStatus status;
    std::uint32_t peer = 0;
    platform::Socket connection = listener_.Accept(&status, &peer);
    if (!connection.valid()) {
      if (status.error != platform::SocketError::kWouldBlock) platform::SleepMs(10);
      continue;
    }
    bool yielded = false;
    Serve(std::move(connection), peer, stop, &yielded);
    if (delayed && !yielded && !stop.load()) {
      listener_.Close();
      closed_at = platform::TickCount();
      locates_at_close_ = stats_.Get(Counter::kLocate);
      trace_.Request(faults_.accept_after_locate
                         ? std::string("tcp port closed until a search by name (fault accept-after-locate)")
                         : "tcp port closed for " + std::to_string(faults_.accept_delay_ms) +
                               " ms (fault accept-delay-ms)");
    }
  }
  listener_.Close();
}

}  // namespace ardo_sim
