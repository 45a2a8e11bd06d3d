#pragma once
// The II frame of the instrument port. Pure functions over bytes, shared by the host's
// TCP link and the simulator.
//
//   offset 0  'I' 'I'
//          2  flags
//          3  frame index within the message, uint16 little-endian, from 0
//          5  payload length, uint16 little-endian, at most 8192
//          7  payload
//
// A message of L bytes travels as (L div 8192) + 1 frames, so a message whose length is a
// multiple of 8192 ends with an empty frame. At most 65535 frames.
#include <cstddef>
#include <cstdint>

namespace ilink::ii {

inline constexpr std::uint16_t kPort = 23124;
inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxPayload = 8192;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxPayload;
inline constexpr std::uint32_t kMaxFrames = 65535;
inline constexpr std::uint8_t kAck = 0x06;

inline constexpr std::uint8_t kFlagContinued = 0x01;     // host: index not 0 or message > 8192
inline constexpr std::uint8_t kFlagMore = 0x02;          // more frames of this message follow
inline constexpr std::uint8_t kFlagFromHost = 0x04;      // every host frame
inline constexpr std::uint8_t kFlagFromInstrument = 0x08;  // every instrument frame

// Requests of the instrument protocol (first payload byte).
inline constexpr std::uint8_t kInfoRequest = 0x02;
inline constexpr std::uint8_t kConsoleRequest = 0x0C;
inline constexpr std::uint8_t kArchiveStatusRequest = 0x18;
inline constexpr std::uint8_t kArchiveDownloadRequest = 0x19;
inline constexpr std::uint8_t kArchivePrepareRequest = 0x1D;
inline constexpr std::uint8_t kLoginRequest = 0xF0;

struct FrameHeader {
  std::uint8_t flags = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
};

// Number of frames for a message of this length: (length div 8192) + 1.
std::uint64_t FrameCount(std::uint64_t messageLength);

// Flags of frame `index` of a host message of `messageLength` bytes.
std::uint8_t HostFrameFlags(std::uint32_t index, std::uint64_t messageLength);

// Writes a frame into out (room for kHeaderSize + length); returns its size.
// length must be at most kMaxPayload.
std::size_t EncodeFrame(std::uint8_t flags, std::uint16_t index, const std::uint8_t* payload,
                        std::size_t length, std::uint8_t* out);

enum class ExtractResult {
  kNothing,    // fewer bytes than a whole frame
  kFrame,      // one frame copied out and removed from the front
  kDiscarded,  // the front is not a frame (no 'I' 'I', or a length over 8192): buffer emptied
};

// Cuts the first frame from a byte stream buffer. On kFrame the whole frame (at most
// kMaxFrame bytes) is in out, its header in *header, and the rest has moved to the front.
ExtractResult ExtractFrame(std::uint8_t* buffer, std::uint32_t* count, std::uint8_t* out,
                           FrameHeader* header);

// The host accepts a frame when bit 2 is clear, bit 3 is set and the index is the one
// expected (as 16-bit values).
bool AcceptedByHost(const FrameHeader& header, std::uint16_t expectedIndex);

}  // namespace ilink::ii
