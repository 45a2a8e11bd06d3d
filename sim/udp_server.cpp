#include "sim/udp_server.h"

#include <array>

#include "link/wire/dotted_address.h"
#include "platform/tick.h"
#include "sim/limits.h"

namespace ardo_sim {
namespace {

// A port held by a simulator that is just ending is free again within moments.
constexpr int kBindAttempts = 10;
constexpr std::uint32_t kBindPauseMs = 100;
// Datagrams taken per wake-up before the stop flag is looked at again.
constexpr int kDatagramsPerWake = 64;
// With two sockets the wait is on the broadcast one, in slices this short, so that a
// unicast request on the other waits no longer than this for its answer.
constexpr std::uint32_t kSharedPortSliceMs = 20;
constexpr std::array<std::uint8_t, 16> kStray{'S', 'T', 'R', 'A', 'Y', ' ', 'D', 'A',
                                              'T', 'A', 'G', 'R', 'A', 'M', '!', '\n'};

const char* KindName(DiscoveryKind kind) {
  switch (kind) {
    case DiscoveryKind::kDiscover:
      return "discover";
    case DiscoveryKind::kLocate:
      return "locate";
    case DiscoveryKind::kProbe:
      return "probe";
    case DiscoveryKind::kIgnored:
      return "ignored";
  }
  return "?";
}

}  // namespace

bool UdpServer::Open(std::string* error) {
  if (!OpenBound(bind_address_, &socket_, error)) return false;
  return !hear_broadcasts_ || OpenBound(0, &broadcast_socket_, error);
}

bool UdpServer::OpenBound(std::uint32_t address, platform::Socket* out, std::string* error) {
  platform::SocketStatus status;
  platform::Socket socket = platform::Socket::OpenUdp(&status);
  if (!socket.valid()) {
    *error = status.message;
    return false;
  }
  status = socket.SetNonBlocking(true);
  if (status.ok()) status = socket.SetBroadcast(true);
  // The port is shared only among simulators that ask for it; otherwise a second one on
  // the same address fails to start, as it should.
  if (status.ok() && hear_broadcasts_) status = socket.SetReuseAddress(true);
  for (int attempt = 0; status.ok() && attempt < kBindAttempts; ++attempt) {
    if (attempt > 0) platform::SleepMs(kBindPauseMs);
    status = socket.Bind(address, port_);
    if (status.ok() || status.error != platform::SocketError::kAddressInUse) break;
  }
  if (!status.ok()) {
    *error = "UDP port " + std::to_string(port_) + " on " + ilink::DottedText(address) + ": " + status.message;
    return false;
  }
  *out = std::move(socket);
  return true;
}

void UdpServer::Answer(const std::uint8_t* data, std::size_t length, std::uint32_t from) {
  const DiscoveryAnswer answer = AnswerDatagram(config_, faults_, data, length);
  const std::string who = " from " + ilink::DottedText(from);
  switch (answer.kind) {
    case DiscoveryKind::kIgnored:
      stats_.Add(Counter::kUdpIgnored);
      trace_.Request("udp ignored" + who + ": " + answer.why);
      stats_.Flush();
      return;
    case DiscoveryKind::kDiscover:
      stats_.Add(Counter::kDiscover);
      break;
    case DiscoveryKind::kLocate:
      stats_.Add(Counter::kLocate);
      break;
    case DiscoveryKind::kProbe:
      stats_.Add(Counter::kProbe);
      break;
  }
  std::string line = std::string("udp ") + KindName(answer.kind) + who;
  if (answer.kind != DiscoveryKind::kDiscover) {
    line += " (name \"" + answer.requested_name + "\", host \"" + answer.requested_host + "\"): status " +
            std::to_string(answer.status);
  }
  if (answer.length == 0) {
    line += "; no reply (fault)";
  } else {
    for (std::uint32_t i = 0; i < faults_.stray_datagrams; ++i) {
      std::size_t sent = 0;
      // The strays are noise before the reply; one that does not go out changes nothing.
      static_cast<void>(socket_.SendTo(kStray.data(), kStray.size(), from, port_, &sent));
    }
    std::size_t sent = 0;
    const platform::SocketStatus status = socket_.SendTo(answer.datagram.data(), answer.length, from, port_,
                                                         &sent);
    if (!status.ok()) {
      trace_.Problem("udp reply to " + ilink::DottedText(from) + ": " + status.message);
    }
    line += "; reply " + std::to_string(answer.length) + " bytes";
  }
  trace_.Request(line);
  stats_.Flush();
}

void UdpServer::Drain(platform::Socket& socket, std::array<std::uint8_t, 2048>& buffer,
                      const std::atomic<bool>& stop) {
  for (int i = 0; i < kDatagramsPerWake && !stop.load(); ++i) {
    std::size_t received = 0;
    std::uint32_t from = 0;
    const platform::SocketStatus status = socket.ReceiveFrom(buffer.data(), buffer.size(), &received, &from);
    if (status.error == platform::SocketError::kTruncated) {
      stats_.Add(Counter::kUdpIgnored);
      trace_.Request("udp ignored from " + ilink::DottedText(from) + ": datagram too long");
      continue;
    }
    if (!status.ok()) {
      // Nothing more waiting; after an error, a pause keeps a socket that stays in
      // error from turning this loop into a spin.
      if (status.error != platform::SocketError::kWouldBlock) platform::SleepMs(10);
      break;
    }
    Answer(buffer.data(), received, from);
  }
}

void UdpServer::Run(const std::atomic<bool>& stop) {
  std::array<std::uint8_t, 2048> buffer{};
  while (!stop.load()) {
    if (broadcast_socket_.valid()) {
      broadcast_socket_.WaitReadable(kSharedPortSliceMs);
      Drain(broadcast_socket_, buffer, stop);
    } else {
      socket_.WaitReadable(kPollSliceMs);
    }
    Drain(socket_, buffer, stop);
  }
  broadcast_socket_.Close();
  socket_.Close();
}

}  // namespace ardo_sim
