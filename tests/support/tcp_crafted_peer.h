#pragma once
// Crafted instruments for the TCP link's integration tests: a TCP listener on port 23124
// and a UDP responder on port 23125 in the instrument namespace, scripted by each test,
// so that the transport's edge cases can be produced byte by byte. Every read is bounded;
// every thread is owned and joined.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/wire/ii_codec.h"
#include "link/wire/login_codec.h"
#include "link/wire/zu_codec.h"
#include "platform/socket.h"
#include "platform/tick.h"
#include "tests/support/netns.h"
#include "tests/support/test_limits.h"

namespace tcppeer {

namespace ii = ilink::ii;
namespace zu = ilink::zu;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

inline std::uint32_t Ms(milliseconds ms) { return static_cast<std::uint32_t>(ms.count()); }

inline Bytes Pattern(std::size_t size, std::uint8_t seed = 1) {
  Bytes bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

inline Bytes Frame(std::uint8_t flags, std::uint16_t index, const Bytes& payload) {
  Bytes out(ii::kHeaderSize + payload.size());
  out.resize(ii::EncodeFrame(flags, index, payload.data(), payload.size(), out.data()));
  return out;
}

inline bool SendBytes(platform::Socket& socket, const Bytes& bytes) {
  return socket.SendAll(bytes.data(), bytes.size()).ok();
}

// Exactly n bytes within the limit; false on timeout, error or end of stream.
inline bool ReadExactly(platform::Socket& socket, std::uint8_t* out, std::size_t n, milliseconds limit) {
  const std::uint32_t start = platform::TickCount();
  std::size_t have = 0;
  while (have < n) {
    const std::uint32_t elapsed = platform::ElapsedMs(start, platform::TickCount());
    if (elapsed >= Ms(limit)) return false;
    if (!socket.WaitReadable(Ms(limit) - elapsed)) continue;
    std::size_t got = 0;
    if (!socket.Receive(out + have, n - have, &got).ok() || got == 0) return false;
    have += got;
  }
  return true;
}

// True when nothing arrives within the time (the peer closing counts as something).
inline bool Quiet(platform::Socket& socket, milliseconds time) { return !socket.WaitReadable(Ms(time)); }

struct HostFrame {
  std::uint8_t flags = 0;
  std::uint16_t index = 0;
  Bytes payload;
};

inline std::optional<HostFrame> ReadFrame(platform::Socket& socket,
                                          milliseconds limit = testing_limits::kExchange) {
  std::uint8_t header[ii::kHeaderSize];
  if (!ReadExactly(socket, header, sizeof(header), limit)) return std::nullopt;
  if (header[0] != 'I' || header[1] != 'I') return std::nullopt;
  HostFrame frame;
  frame.flags = header[2];
  frame.index = static_cast<std::uint16_t>(header[3] | header[4] << 8);
  frame.payload.resize(static_cast<std::size_t>(header[5] | header[6] << 8));
  if (!frame.payload.empty() && !ReadExactly(socket, frame.payload.data(), frame.payload.size(), limit)) {
    return std::nullopt;
  }
  return frame;
}

// A whole host message, acknowledging each frame that announces more with a lone 0x06.
inline std::optional<Bytes> ReadMessage(platform::Socket& socket, std::vector<HostFrame>* frames = nullptr,
                                        milliseconds limit = testing_limits::kExchange) {
  Bytes message;
  for (std::uint32_t i = 0; i < ii::kMaxFrames; ++i) {
    std::optional<HostFrame> frame = ReadFrame(socket, limit);
    if (!frame) return std::nullopt;
    message.insert(message.end(), frame->payload.begin(), frame->payload.end());
    const bool more = (frame->flags & ii::kFlagMore) != 0;
    if (frames != nullptr) frames->push_back(*frame);
    if (!more) return message;
    if (!SendBytes(socket, {ii::kAck})) return std::nullopt;
  }
  return std::nullopt;
}

inline bool ReadAck(platform::Socket& socket, milliseconds limit = testing_limits::kExchange) {
  std::uint8_t byte = 0;
  return ReadExactly(socket, &byte, 1, limit) && byte == ii::kAck;
}

// An instrument message, waiting for the host's 0x06 after each frame that announces more.
inline bool SendMessage(platform::Socket& socket, const Bytes& message) {
  const std::uint64_t frames = ii::FrameCount(message.size());
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::size_t offset = std::size_t{i} * ii::kMaxPayload;
    const std::size_t size = std::min<std::size_t>(ii::kMaxPayload, message.size() - offset);
    const bool more = i + 1 < frames;
    const Bytes payload(message.begin() + static_cast<long>(offset),
                        message.begin() + static_cast<long>(offset + size));
    const auto flags = static_cast<std::uint8_t>(ii::kFlagFromInstrument | (more ? ii::kFlagMore : 0));
    if (!SendBytes(socket, Frame(flags, static_cast<std::uint16_t>(i), payload))) return false;
    if (more && !ReadAck(socket)) return false;
  }
  return true;
}

// A thread of the test that plays the instrument's side; joined by the destructor.
class PeerThread {
 public:
  explicit PeerThread(std::function<void()> script) : thread_(std::move(script)) {}
  ~PeerThread() { Join(); }
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A TCP listener on the instrument's address, port 23124, made inside the instrument
// namespace. Accept() waits for the host's connection within a bound.
class Listener {
 public:
  Listener(testnet::NamespacePair& pair, std::uint32_t address) {
    pair.RunInInstrument([&] {
      platform::SocketStatus status;
      socket_ = platform::Socket::OpenTcp(&status);
      ok_ = socket_.valid() && socket_.SetReuseAddress(true).ok() && socket_.Bind(address, ii::kPort).ok() &&
            socket_.Listen(8).ok();
    });
  }
  bool ok() const { return ok_; }
  bool Pending(milliseconds limit) { return socket_.WaitReadable(Ms(limit)); }
  platform::Socket Accept(milliseconds limit = testing_limits::kExchange) {
    if (!socket_.WaitReadable(Ms(limit))) return {};
    platform::SocketStatus status;
    std::uint32_t peer = 0;
    return socket_.Accept(&status, &peer);
  }

 private:
  platform::Socket socket_;
  bool ok_ = false;
};

// A request the UDP responder heard.
struct Heard {
  std::uint32_t from = 0;
  Bytes payload;
};

// Answers a request with a payload, or nothing.
using UdpScript = std::function<std::optional<Bytes>(const Heard&)>;

// A UDP socket on port 23125 in the instrument namespace that answers discovery requests
// as the test scripts them, from a thread of its own (stopped and joined by the
// destructor). Replies go to the requester's port 23125, addressed to the requester.
class UdpResponder {
 public:
  UdpResponder(testnet::NamespacePair& pair, std::uint32_t ownAddress, UdpScript script)
      : own_(ownAddress), script_(std::move(script)) {
    pair.RunInInstrument([&] {
      platform::SocketStatus status;
      socket_ = platform::Socket::OpenUdp(&status);
      ok_ = socket_.valid() && socket_.SetBroadcast(true).ok() && socket_.SetReuseAddress(true).ok() &&
            socket_.Bind(0, zu::kPort).ok();
    });
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~UdpResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

  // Requests heard so far whose first payload byte is `type`.
  int Count(std::uint8_t type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Heard& h : heard_) n += !h.payload.empty() && h.payload[0] == type;
    return n;
  }
  std::vector<Heard> heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }

 private:
  void Run() {
    std::uint8_t datagram[2048];
    while (!stop_) {
      if (!socket_.WaitReadable(20)) continue;
      std::size_t got = 0;
      std::uint32_t from = 0;
      if (!socket_.ReceiveFrom(datagram, sizeof(datagram), &got, &from).ok()) continue;
      if (from == own_) continue;  // our own replies and broadcasts
      std::uint32_t count = static_cast<std::uint32_t>(got);
      zu::DatagramHeader header;
      std::uint8_t out[zu::kMaxDatagram];
      if (zu::ExtractDatagram(datagram, &count, out, &header) != zu::ExtractResult::kDatagram) {
        continue;
      }
      Heard heard{from, Bytes(out + zu::kHeaderSize, out + zu::kHeaderSize + header.length)};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(heard);
      }
      const std::optional<Bytes> reply = script_(heard);
      if (!reply) continue;
      std::uint8_t packet[zu::kMaxDatagram];
      const std::size_t size = zu::EncodeDatagram(from, own_, reply->data(), reply->size(), packet);
      std::size_t sent = 0;
      static_cast<void>(socket_.SendTo(packet, size, from, zu::kPort, &sent));  // shows as no reply
    }
  }

  std::uint32_t own_;
  UdpScript script_;
  platform::Socket socket_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;
  std::thread thread_;
};

inline void PutName(Bytes& bytes, std::size_t offset, const std::string& name) {
  std::memcpy(bytes.data() + offset, name.data(), std::min<std::size_t>(name.size(), 63));
}

inline Bytes DiscoverReply(const std::string& hostName, std::uint32_t address, const std::string& name,
                           const std::string& pairedHost) {
  Bytes reply(zu::kDiscoverReplySize, 0);
  reply[0] = zu::kDiscoverReply;
  PutName(reply, zu::kDiscoverHostNameOffset, hostName);
  zu::WriteNetworkOrder(address, &reply[zu::kDiscoverAddressOffset]);
  PutName(reply, zu::kDiscoverNameOffset, name);
  PutName(reply, zu::kDiscoverPairedHostOffset, pairedHost);
  return reply;
}

inline Bytes LocateReply(std::uint32_t address, std::uint8_t status = 0) {
  Bytes reply(zu::kLocateReplySize, 0);
  reply[0] = zu::kLocateByName;
  reply[1] = status;
  zu::WriteNetworkOrder(address, &reply[2]);
  return reply;
}

// A name from a 64-byte wire field.
inline std::string FieldText(const Bytes& bytes, std::size_t offset) {
  std::string text;
  for (std::size_t i = 0; i < 63 && offset + i < bytes.size() && bytes[offset + i] != 0; ++i) {
    text.push_back(static_cast<char>(bytes[offset + i]));
  }
  return text;
}

}  // namespace tcppeer
