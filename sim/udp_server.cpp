#include "sim/udp_server.h"

#include <array>

#include "link/dotted_address.h"
#include "platform/tick.h"
#include "sim/limits.h"

namespace ardo_sim {
namespace {

// A port held by a simulator that is just ending is free again within moments.
constexpr int kBindAttempts = 10;
constexpr std::uint32_t kBindPauseMs = 100;
// Datagrams taken per wake-up before the stop flag is looked at again.
constexpr int kDatagramsPerWake = 64;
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
  platform::SocketStatus status;
  platform::Socket socket = platform::Socket::OpenUdp(&status);
  if (!socket.valid()) {
    *error = status.message;
    return false;
  }
  status = socket.SetNonBlocking(true);
  if (status.ok()) status = socket.SetBroadcast(true);
  for (int attempt = 0; status.ok() && attempt < kBindAttempts; ++attempt) {
    if (attempt > 0) platform::SleepMs(kBindPauseMs);
    status = socket.Bind(bind_address_, port_);
    if (status.ok() || status.error != platform::SocketError::kAddressInUse) break;
  }
  if (!status.ok()) {
    *error = "UDP port " + std::to_string(port_) + ": " + status.message;
    return false;
  }
  socket_ = std::move(socket);
  return true;
}

void UdpServer::Answer(const std::uint8_t* data, std::size_t length, std::uint32_t from) {
  const DiscoveryAnswer answer = AnswerDatagram(config_, faults_, data, length);
  const std::string who = " from " + ilink::DottedAddressText(from);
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
    line += " (name \"" + answer.requested_name + "\", host \"" + answer.requested_host +
            "\"): status " + std::to_string(answer.status);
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
    const platform::SocketStatus status =
        socket_.SendTo(answer.datagram.data(), answer.length, from, port_, &sent);
    if (!status.ok()) {
      trace_.Problem("udp reply to " + ilink::DottedAddressText(from) + ": " + status.message);
    }
    line += "; reply " + std::to_string(answer.length) + " bytes";
  }
  trace_.Request(line);
  stats_.Flush();
}

void UdpServer::Run(const std::atomic<bool>& stop) {
  std::array<std::uint8_t, 2048> buffer{};
  while (!stop.load()) {
    socket_.WaitReadable(kPollSliceMs);
    for (int i = 0; i < kDatagramsPerWake && !stop.load(); ++i) {
      std::size_t received = 0;
      std::uint32_t from = 0;
      const platform::SocketStatus status =
          socket_.ReceiveFrom(buffer.data(), buffer.size(), &received, &from);
      if (status.error == platform::SocketError::kTruncated) {
        stats_.Add(Counter::kUdpIgnored);
        trace_.Request("udp ignored from " + ilink::DottedAddressText(from) + ": datagram too long");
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
  socket_.Close();
}

}  // namespace ardo_sim
