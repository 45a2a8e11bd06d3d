/*
 * Encodes ZU datagrams, cuts them from a buffer, and fills and reads the fixed-size name fields
 * and name requests, using local byte-order helpers: header integers are little-endian and
 * addresses inside discovery payloads are big-endian. ExtractDatagram takes one datagram at a time
 * off the front of a back-to-back buffer and shifts the rest forward.
 */
#include "link/zu_codec.h"

#include <cstring>

namespace ilink::zu {

namespace {

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void WriteLittleEndian32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

// Each byte is widened to 32 bits before shifting, so a top byte of 128 or more is never shifted
// inside a signed int.
std::uint32_t ReadLittleEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

std::size_t EncodeDatagram(std::uint32_t destination, std::uint32_t source,
                           const std::uint8_t* payload, std::size_t length, std::uint8_t* out) {
  if (length > kMaxPayload) return 0;
  out[0] = 'Z';
  out[1] = 'U';
  WriteLittleEndian32(destination, out + 2);
  WriteLittleEndian32(source, out + 6);
  // After the check above the length is at most kMaxPayload, so two little-endian bytes hold it
  // whole.
  out[10] = static_cast<std::uint8_t>(length);
  out[11] = static_cast<std::uint8_t>(length >> 8);
  if (length > 0) std::memcpy(out + kHeaderSize, payload, length);
  return kHeaderSize + length;
}

ExtractResult ExtractDatagram(std::uint8_t* buffer, std::uint32_t* count, std::uint8_t* out,
                              DatagramHeader* header) {
  if (*count < kHeaderSize) return ExtractResult::kNothing;
  if (buffer[0] != 'Z' || buffer[1] != 'U') {
    *count = 0;
    return ExtractResult::kDiscarded;
  }
  const auto length =
      static_cast<std::uint16_t>(buffer[10] | static_cast<unsigned>(buffer[11]) << 8);
  // No sender can build such a datagram, so the buffer is out of step with the datagram
  // boundaries; nothing in it can be trusted any more.
  if (length > kMaxPayload) {
    *count = 0;
    return ExtractResult::kDiscarded;
  }
  const std::uint32_t size = static_cast<std::uint32_t>(kHeaderSize) + length;
  // Waiting for more bytes happens only after the tag and length pass, so a bad front is dropped
  // instead of waiting for bytes that may never fit.
  if (*count < size) return ExtractResult::kNothing;
  header->destination = ReadLittleEndian32(buffer + 2);
  header->source = ReadLittleEndian32(buffer + 6);
  header->length = length;
  std::memcpy(out, buffer, size);
  // The ranges overlap. For example, with 30 bytes held and a payload of 6, 18 bytes go to out and
  // 12 move forward.
  std::memmove(buffer, buffer + size, *count - size);
  *count -= size;
  return ExtractResult::kDatagram;
}

std::string NameFromField(const std::uint8_t* field) {
  std::size_t length = 0;
  while (length < kNameField - 1 && field[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

void NameToField(const char* name, std::uint8_t* field) {
  // Zeroing first leaves the last byte and everything after the name zero; a null name leaves the
  // whole field zero.
  std::memset(field, 0, kNameField);
  if (name == nullptr) return;
  for (std::size_t i = 0; i < kNameField - 1 && name[i] != '\0'; ++i) {
    field[i] = static_cast<std::uint8_t>(name[i]);
  }
}

void EncodeNameRequest(std::uint8_t type, const char* instrumentName, const char* hostName,
                       std::uint8_t* out) {
  out[0] = type;
  NameToField(instrumentName, out + kNameRequestInstrumentOffset);
  NameToField(hostName, out + kNameRequestHostOffset);
}

std::uint32_t ReadNetworkOrder(const std::uint8_t* bytes) {
  // Most significant byte first: bytes 01 02 03 04 read as 0x01020304.
  return (static_cast<std::uint32_t>(bytes[0]) << 24) |
         (static_cast<std::uint32_t>(bytes[1]) << 16) |
         (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

void WriteNetworkOrder(std::uint32_t address, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(address >> 24);
  bytes[1] = static_cast<std::uint8_t>(address >> 16);
  bytes[2] = static_cast<std::uint8_t>(address >> 8);
  bytes[3] = static_cast<std::uint8_t>(address);
}

}  // namespace ilink::zu
