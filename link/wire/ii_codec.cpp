/*
 * Frames and unframes II messages without any state. FrameCount, the flag functions and
 * FrameOfMessage work out where each frame lies in a message and what its header carries, and
 * EncodeFrame writes one frame. PeekFrame is the only reader of a stream's frame header, and
 * ExtractFrame relies on it before moving the remaining bytes forward.
 */
#include "link/wire/ii_codec.h"

#include <cstring>

#include "platform/byte_order.h"

namespace ilink::ii {

namespace {

using platform::ReadLittleEndian16;
using platform::WriteLittleEndian16;

}  // namespace

// Integer division plus one: 100 bytes give 1 frame, 9000 give 2, and 8192 give 2, the second one
// empty.
std::uint64_t FrameCount(std::uint64_t messageLength) { return messageLength / kMaxPayload + 1; }

std::uint8_t HostFrameFlags(std::uint32_t index, std::uint64_t messageLength) {
  std::uint8_t flags = kFlagFromHost;
  if (index + 1u < FrameCount(messageLength)) flags |= kFlagMore;
  // For 9000 bytes frame 0 gets 0x07 and frame 1 gets 0x05; for exactly 8192 bytes frame 0 gets
  // 0x06, since it is first and the message is not over 8192, and the empty frame 1 gets 0x05.
  if (index != 0 || messageLength > kMaxPayload) flags |= kFlagContinued;
  return flags;
}

std::uint8_t MessageFrameFlags(Sender sender, std::uint32_t index, std::uint64_t messageLength) {
  if (sender == Sender::kHost) return HostFrameFlags(index, messageLength);
  // Instrument frames carry only bit 3 and bit 1, never the continued bit.
  const bool more = index + 1u < FrameCount(messageLength);
  return static_cast<std::uint8_t>(kFlagFromInstrument | (more ? kFlagMore : 0));
}

MessageFrame FrameOfMessage(Sender sender, std::uint64_t messageLength, std::uint32_t index) {
  MessageFrame frame;
  frame.index = static_cast<std::uint16_t>(index);
  frame.flags = MessageFrameFlags(sender, index, messageLength);
  frame.offset = std::uint64_t{index} * kMaxPayload;
  // An index past the last frame gives an offset beyond the message and a length of zero rather
  // than an unsigned wraparound.
  frame.length = frame.offset >= messageLength
                     ? 0
                     : static_cast<std::size_t>(messageLength - frame.offset < kMaxPayload
                                                    ? messageLength - frame.offset
                                                    : kMaxPayload);
  frame.more = index + 1u < FrameCount(messageLength);
  return frame;
}

std::size_t EncodeFrame(std::uint8_t flags, std::uint16_t index, const std::uint8_t* payload,
                        std::size_t length, std::uint8_t* out) {
  if (length > kMaxPayload) return 0;
  out[0] = 'I';
  out[1] = 'I';
  out[2] = flags;
  WriteLittleEndian16(index, out + 3);
  WriteLittleEndian16(static_cast<std::uint16_t>(length), out + 5);
  if (length > 0) std::memcpy(out + kHeaderSize, payload, length);
  return kHeaderSize + length;
}

ExtractResult PeekFrame(const std::uint8_t* buffer, std::uint32_t count, FrameHeader* header) {
  if (count < kHeaderSize) return ExtractResult::kNothing;
  if (buffer[0] != 'I' || buffer[1] != 'I') return ExtractResult::kDiscarded;
  const std::uint16_t length = ReadLittleEndian16(buffer + 5);
  // No peer that keeps to the format sends this, so the buffer is out of step with the
  // frame boundaries. Waiting for the bytes would only stall (up to 65 KiB may never fit
  // the receive buffer), and copying them would overrun a frame-sized buffer.
  if (length > kMaxPayload) return ExtractResult::kDiscarded;
  if (count < kHeaderSize + length) return ExtractResult::kNothing;
  if (header != nullptr) {
    header->flags = buffer[2];
    header->index = ReadLittleEndian16(buffer + 3);
    header->length = length;
  }
  return ExtractResult::kFrame;
}

ExtractResult ExtractFrame(std::uint8_t* buffer, std::uint32_t* count, std::uint8_t* out, FrameHeader* header) {
  FrameHeader peeked;
  const ExtractResult result = PeekFrame(buffer, *count, &peeked);
  // Bytes after a bad front are dropped too, since the frame boundaries cannot be found again.
  if (result == ExtractResult::kDiscarded) *count = 0;
  if (result != ExtractResult::kFrame) return result;
  if (header != nullptr) *header = peeked;
  const std::uint32_t size = static_cast<std::uint32_t>(kHeaderSize) + peeked.length;
  if (out != nullptr) std::memcpy(out, buffer, size);
  // The ranges overlap, hence memmove. For example, with 20 bytes held and a 5-byte payload, 12
  // bytes leave and the last 8 move to the front.
  std::memmove(buffer, buffer + size, *count - size);
  *count -= size;
  return ExtractResult::kFrame;
}

bool CouldStartFrame(const std::uint8_t* buffer, std::uint32_t count) {
  // Each byte is tested only once it has arrived: no bytes or a single 'I' pass, and a first byte
  // other than 'I' fails at once.
  return (count < 1 || buffer[0] == 'I') && (count < 2 || buffer[1] == 'I');
}

bool AcceptedByHost(const FrameHeader& header, std::uint16_t expectedIndex) {
  // Both direction bits are tested, so a frame with both bits set or neither is refused.
  return (header.flags & kFlagFromHost) == 0 && (header.flags & kFlagFromInstrument) != 0 &&
         header.index == expectedIndex;
}

}  // namespace ilink::ii
