#pragma once
// Bytes of the wire formats, built with the codecs themselves, for tests that play the
// other end or feed a parser: ZU datagrams, II frames and whole framed messages, and the
// requests the host sends. Everything here is what a well-behaved peer sends; a test that
// wants a malformed one starts from these and breaks one field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/wire/ii_codec.h"
#include "link/wire/login_codec.h"
#include "link/wire/zu_codec.h"
#include "platform/byte_order.h"

namespace testwire {

using Bytes = std::vector<std::uint8_t>;

// One ZU datagram.
inline Bytes Datagram(std::uint32_t destination, std::uint32_t source, const Bytes& payload) {
  Bytes out(ilink::zu::kHeaderSize + payload.size());
  out.resize(ilink::zu::EncodeDatagram(destination, source, payload.data(), payload.size(), out.data()));
  return out;
}

// One II frame as given.
inline Bytes Frame(std::uint8_t flags, std::uint16_t index, const Bytes& payload) {
  Bytes frame(ilink::ii::kHeaderSize + payload.size());
  frame.resize(ilink::ii::EncodeFrame(flags, index, payload.data(), payload.size(), frame.data()));
  return frame;
}

// The frames of a message as `sender` cuts it, one element per frame.
inline std::vector<Bytes> MessageFrames(ilink::ii::Sender sender, const Bytes& message) {
  std::vector<Bytes> frames;
  ilink::ii::CutMessage(sender, message.data(), message.size(),
                        [&](const ilink::ii::MessageFrame& frame, const std::uint8_t* payload) {
                          frames.push_back(
                              Frame(frame.flags, frame.index, Bytes(payload, payload + frame.length)));
                          return true;
                        });
  return frames;
}

// A host message as the host sends it: its frames back to back.
inline Bytes HostMessage(const Bytes& message) {
  Bytes out;
  for (const Bytes& frame : MessageFrames(ilink::ii::Sender::kHost, message)) {
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// The login request (0xF0) with its proof made from `table` and a fixed random half:
// 1, 14, 27, ... (13k + 1), so the proof uses entries 1, 14, 27, ... of the table; a test
// that swaps entries 0 and 1 of a table relies on that.
inline Bytes LoginRequest(const ilink::login::LoginTable& table, const char* name, const char* host,
                          std::uint32_t address = 0xC6336401) {
  std::uint8_t random[ilink::login::kProofHalf];
  for (std::size_t k = 0; k < sizeof random; ++k) random[k] = static_cast<std::uint8_t>(k * 13 + 1);
  Bytes out(ilink::login::kRequestSize);
  ilink::login::EncodeRequest(table, random, name, host, address, out.data());
  return out;
}

// The Discover reply (0x02), of `size` bytes (203 when it keeps to the format). The names
// are written as given, up to the 64 bytes of their field: a name of 64 characters leaves
// its field without a NUL.
inline Bytes DiscoverReply(const std::string& hostName, std::uint32_t address, const std::string& name,
                           const std::string& pairedHost, std::size_t size = ilink::zu::kDiscoverReplySize) {
  namespace zu = ilink::zu;
  Bytes reply(zu::kDiscoverReplySize, 0);
  auto put = [&reply](std::size_t offset, const std::string& text) {
    std::copy_n(text.begin(), std::min(text.size(), zu::kNameField),
                reply.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  reply[0] = zu::kDiscoverReply;
  put(zu::kDiscoverHostNameOffset, hostName);
  zu::WriteNetworkOrder(address, &reply[zu::kDiscoverAddressOffset]);
  put(zu::kDiscoverNameOffset, name);
  put(zu::kDiscoverPairedHostOffset, pairedHost);
  reply.resize(size, 0);
  return reply;
}

// A LocateByName or Probe request payload.
inline Bytes NameRequest(std::uint8_t type, const char* name, const char* host) {
  Bytes out(ilink::zu::kNameRequestSize);
  ilink::zu::EncodeNameRequest(type, name, host, out.data());
  return out;
}

// The simulator's test request E2 <uint32 LE n>: a reply of n counting bytes.
inline Bytes SizedReplyRequest(std::uint32_t n) {
  Bytes out(5, 0xE2);
  platform::WriteLittleEndian32(n, &out[1]);
  return out;
}

}  // namespace testwire
