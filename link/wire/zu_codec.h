#pragma once
// The ZU datagram of the discovery port and the three discovery messages it carries.
// Pure functions over bytes, shared by the host's UDP link and the simulator.
//
//   offset 0  'Z' 'U'
//          2  destination address, uint32 little-endian (host-order value)
//          6  source address, same encoding
//         10  payload length, uint16 little-endian, at most 512
//         12  payload
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/wire/name_field.h"
#include "platform/byte_order.h"

namespace ilink::zu {

inline constexpr std::uint16_t kPort = 23125;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxPayload = 512;
inline constexpr std::size_t kMaxDatagram = kHeaderSize + kMaxPayload;
inline constexpr std::size_t kNameField = kNameFieldSize;

struct DatagramHeader {
  std::uint32_t destination = 0;
  std::uint32_t source = 0;
  std::uint16_t length = 0;
};

// Writes the datagram into out (room for kHeaderSize + length); returns its size.
// A length above kMaxPayload writes nothing and returns 0.
std::size_t EncodeDatagram(std::uint32_t destination, std::uint32_t source, const std::uint8_t* payload,
                           std::size_t length, std::uint8_t* out);

// clang-format 14 takes an attribute in an enum's head for a braced initializer.
// clang-format off
enum class [[nodiscard]] ExtractResult {
  kNothing,    // fewer bytes than a whole datagram
  kDatagram,   // one datagram copied out and removed from the front
  kDiscarded,  // the front is not a datagram (no 'Z' 'U', or a length over 512): buffer emptied
};
// clang-format on

// Cuts the first datagram from a buffer of datagrams stored back to back. On kDatagram the
// whole datagram (header and payload, at most kMaxDatagram bytes) is in out, its header
// in *header, and the remaining bytes have moved to the front of buffer.
ExtractResult ExtractDatagram(std::uint8_t* buffer, std::uint32_t* count, std::uint8_t* out,
                              DatagramHeader* header);

// The destination field of an encoded datagram (at least kHeaderSize bytes): where it is
// to be sent.
std::uint32_t DestinationOf(const std::uint8_t* datagram);

// The 64-byte name fields of the discovery messages (link/wire/name_field.h).
using ilink::NameFromField;
using ilink::NameToField;

// Discovery messages (payloads).
inline constexpr std::uint8_t kDiscoverRequest = 0x01;
inline constexpr std::uint8_t kDiscoverReply = 0x02;
inline constexpr std::uint8_t kLocateByName = 0x04;
inline constexpr std::uint8_t kProbe = 0x00;

inline constexpr std::size_t kDiscoverReplySize = 203;
inline constexpr std::size_t kDiscoverHostNameOffset = 1;
inline constexpr std::size_t kDiscoverAddressOffset = 65;  // network byte order
inline constexpr std::size_t kDiscoverNameOffset = 71;
inline constexpr std::size_t kDiscoverPairedHostOffset = 135;

// LocateByName and Probe requests: type byte, instrument name, this computer's host name.
inline constexpr std::size_t kNameRequestSize = 129;
inline constexpr std::size_t kNameRequestInstrumentOffset = 1;
inline constexpr std::size_t kNameRequestHostOffset = 65;
inline constexpr std::size_t kLocateReplySize = 6;  // 0x04, status (0 found), address (network order)
inline constexpr std::size_t kProbeReplySize = 2;   // any, status (0 answers for this host)

void EncodeNameRequest(std::uint8_t type, const char* instrumentName, const char* hostName,
                       std::uint8_t* out /* kNameRequestSize */);

// Address fields in network byte order (big-endian) inside the discovery payloads.
inline std::uint32_t ReadNetworkOrder(const std::uint8_t* bytes) { return platform::ReadBigEndian32(bytes); }
inline void WriteNetworkOrder(std::uint32_t address, std::uint8_t* bytes) {
  platform::WriteBigEndian32(address, bytes);
}

}  // namespace ilink::zu
