/*
 * Encodes ZU datagrams and cuts them from a buffer, with header fields at fixed offsets through
 * the platform byte-order helpers, and builds the discovery name requests. ExtractDatagram takes
 * one datagram at a time off the front of the buffer.
 */
#include "link/wire/zu_codec.h"

#include <cstring>

namespace ilink::zu {

namespace {

constexpr std::size_t kDestinationOffset = 2;
constexpr std::size_t kSourceOffset = 6;
constexpr std::size_t kLengthOffset = 10;

}  // namespace

std::size_t EncodeDatagram(std::uint32_t destination, std::uint32_t source, const std::uint8_t* payload,
                           std::size_t length, std::uint8_t* out) {
  if (length > kMaxPayload) return 0;
  out[0] = 'Z';
  out[1] = 'U';
  platform::WriteLittleEndian32(destination, out + kDestinationOffset);
  platform::WriteLittleEndian32(source, out + kSourceOffset);
  platform::WriteLittleEndian16(static_cast<std::uint16_t>(length), out + kLengthOffset);
  if (length > 0) std::memcpy(out + kHeaderSize, payload, length);
  return kHeaderSize + length;
}

ExtractResult ExtractDatagram(std::uint8_t* buffer, std::uint32_t* count, std::uint8_t* out,
                              DatagramHeader* header) {
  if (*count < kHeaderSize) return ExtractResult::kNothing;
  // A bad tag drops the whole buffer, not just two bytes, because the datagram boundaries are
  // lost.
  if (buffer[0] != 'Z' || buffer[1] != 'U') {
    *count = 0;
    return ExtractResult::kDiscarded;
  }
  const std::uint16_t length = platform::ReadLittleEndian16(buffer + kLengthOffset);
  // No sender can build such a datagram, so the buffer is out of step with the datagram
  // boundaries; nothing in it can be trusted any more.
  if (length > kMaxPayload) {
    *count = 0;
    return ExtractResult::kDiscarded;
  }
  const std::uint32_t size = static_cast<std::uint32_t>(kHeaderSize) + length;
  if (*count < size) return ExtractResult::kNothing;
  // out and header are written without a null check, so both must be given, and out needs room for
  // up to kMaxDatagram bytes.
  header->destination = platform::ReadLittleEndian32(buffer + kDestinationOffset);
  header->source = platform::ReadLittleEndian32(buffer + kSourceOffset);
  header->length = length;
  std::memcpy(out, buffer, size);
  // Example: with 40 bytes held and a payload of 10, 22 bytes are copied out and the remaining 18
  // move to the front.
  std::memmove(buffer, buffer + size, *count - size);
  *count -= size;
  return ExtractResult::kDatagram;
}

// Reads bytes 2 to 5 without checking the tag or the size.
std::uint32_t DestinationOf(const std::uint8_t* datagram) {
  return platform::ReadLittleEndian32(datagram + kDestinationOffset);
}

void EncodeNameRequest(std::uint8_t type, const char* instrumentName, const char* hostName, std::uint8_t* out) {
  // Fills 129 bytes: the type at 0, the instrument name at 1 and the host name at 65.
  out[0] = type;
  NameToField(instrumentName, out + kNameRequestInstrumentOffset);
  NameToField(hostName, out + kNameRequestHostOffset);
}

}  // namespace ilink::zu
