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
#include <utility>

namespace ilink::ii {

inline constexpr std::uint16_t kPort = 23124;
inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxPayload = 8192;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxPayload;
inline constexpr std::uint32_t kMaxFrames = 65535;
inline constexpr std::uint8_t kAck = 0x06;

inline constexpr std::uint8_t kFlagContinued = 0x01;       // host: index not 0 or message > 8192
inline constexpr std::uint8_t kFlagMore = 0x02;            // more frames of this message follow
inline constexpr std::uint8_t kFlagFromHost = 0x04;        // every host frame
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

// Who sends a message: the host sets bit 2 in every frame (and bit 0 as HostFrameFlags says),
// the instrument bit 3.
enum class Sender { kHost, kInstrument };

// Flags of frame `index` of a message of `messageLength` bytes from `sender`: the sender's
// bit, bit 1 while frames follow, and for the host bit 0 as above.
std::uint8_t MessageFrameFlags(Sender sender, std::uint32_t index, std::uint64_t messageLength);

// Frame `index` of a message: its header fields and where its payload lies in the message.
struct MessageFrame {
  std::uint16_t index = 0;
  std::uint8_t flags = 0;
  std::uint64_t offset = 0;  // of the payload within the message
  std::size_t length = 0;    // payload bytes, at most kMaxPayload
  bool more = false;         // frames of this message follow
};
MessageFrame FrameOfMessage(Sender sender, std::uint64_t messageLength, std::uint32_t index);

enum class CutResult {
  kDone,     // every frame was handed out
  kStopped,  // the taker returned false; the frames after that one were not handed out
  kTooLong,  // more than 65535 frames needed: nothing was handed out
};

// Cuts a message held in memory into its frames and hands them out in order:
// take(const MessageFrame& frame, const std::uint8_t* payload) gets each frame with its
// payload bytes (frame.length of them) and returns false to stop, for example when an
// acknowledgement did not come. The taker encodes the frame where it needs it
// (EncodeFrame(frame.flags, frame.index, payload, frame.length, out)), so that nothing is
// copied twice.
template <typename Take>
CutResult CutMessage(Sender sender, const std::uint8_t* message, std::uint64_t messageLength, Take&& take) {
  const std::uint64_t frames = FrameCount(messageLength);
  if (frames > kMaxFrames) return CutResult::kTooLong;
  for (std::uint32_t index = 0; index < frames; ++index) {
    const MessageFrame frame = FrameOfMessage(sender, messageLength, index);
    if (!std::forward<Take>(take)(frame, message + frame.offset)) return CutResult::kStopped;
  }
  return CutResult::kDone;
}

// Writes a frame into out (room for kHeaderSize + length); returns its size.
// length must be at most kMaxPayload.
std::size_t EncodeFrame(std::uint8_t flags, std::uint16_t index, const std::uint8_t* payload,
                        std::size_t length, std::uint8_t* out);

// clang-format 14 takes an attribute in an enum's head for a braced initializer.
// clang-format off
enum class [[nodiscard]] ExtractResult {
  kNothing,    // fewer bytes than a whole frame
  kFrame,      // one frame copied out and removed from the front
  kDiscarded,  // the front is not a frame (no 'I' 'I', or a length over 8192): buffer emptied
};
// clang-format on

// What ExtractFrame would do with the buffer now, without changing it: kFrame when a whole
// frame is held at the front (its header in *header when given), kDiscarded when the front
// is not a frame (no 'I' 'I', or a length over 8192), kNothing while bytes are missing. The
// one place that reads a frame header out of a stream.
ExtractResult PeekFrame(const std::uint8_t* buffer, std::uint32_t count, FrameHeader* header = nullptr);

// Cuts the first frame from a byte stream buffer. On kFrame the whole frame (at most
// kMaxFrame bytes) is in out (unless out is null: the frame is only dropped), its header
// in *header, and the rest has moved to the front.
ExtractResult ExtractFrame(std::uint8_t* buffer, std::uint32_t* count, std::uint8_t* out, FrameHeader* header);

// The host accepts a frame when bit 2 is clear, bit 3 is set and the index is the one
// expected (as 16-bit values).
bool AcceptedByHost(const FrameHeader& header, std::uint16_t expectedIndex);

// False as soon as the bytes held cannot be the start of a frame (the first or second one is
// not 'I'), before a whole header has arrived; true for no bytes at all.
bool CouldStartFrame(const std::uint8_t* buffer, std::uint32_t count);

}  // namespace ilink::ii
