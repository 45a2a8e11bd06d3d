/*
 * Serves one host connection. ReadMessage pulls bytes into rx_ through Fill, and TakeFrame checks
 * one host frame at a time, appends its payload to message_ and acknowledges each frame that
 * announces more. Instrument::Handle turns the finished message into a Reply, and SendReply cuts
 * the reply's body into instrument frames, waiting in AwaitAck after each frame with the more bit.
 * rx_ is shared by both directions: bytes the host sends instead of an acknowledgement stay there
 * and are parsed as the next message. The waits check the stop flag between slices of at most
 * poll_ms.
 */
#include "sim/host_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/wire/ii_codec.h"
#include "platform/tick.h"
#include "sim/limits.h"

namespace ardo_sim {
namespace ii = ilink::ii;
namespace {

// Written in front of the first reply frame only when the garbage-before fault names the request;
// tx_ is sized to hold it plus one full frame.
constexpr std::uint8_t kGarbage[] = {'G', 'A', 'R', 'B', 'A', 'G', 'E', '!'};

// Formats flags as two upper-case hex digits for trace text, so 5 becomes "0x05"; eight bytes hold
// the six characters and the terminator.
std::string FlagsText(std::uint8_t flags) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", flags);
  return text;
}

}  // namespace

const char* ConnectionEndText(ConnectionEnd end) {
  switch (end) {
    case ConnectionEnd::kPeerClosed:
      return "the host closed the connection";
    case ConnectionEnd::kStopped:
      return "stopping";
    case ConnectionEnd::kYielded:
      return "a new connection replaces this idle one";
    case ConnectionEnd::kTimedOut:
      return "the host left a frame, message or acknowledgement unfinished";
    case ConnectionEnd::kProtocolError:
      return "the host sent something that is not a host message";
    case ConnectionEnd::kDropped:
      return "dropped (fault drop-after-frame)";
    case ConnectionEnd::kWriteFailed:
      return "sending failed";
    case ConnectionEnd::kReplyFailed:
      return "the reply could not be read";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// rx_ holds two whole frames, so one complete frame can sit behind the remainder of another;
// frame_, tx_ and payload_ are sized once here and never grow.
HostConnection::HostConnection(ByteStream& stream, Instrument& instrument, const Faults& faults, Stats& stats,
                               Trace& trace, const ConnectionLimits& limits, const std::atomic<bool>& stop)
    : stream_(stream),
      instrument_(instrument),
      faults_(faults),
      stats_(stats),
      trace_(trace),
      limits_(limits),
      stop_(stop),
      rx_(2 * ii::kMaxFrame),
      frame_(ii::kMaxFrame),
      tx_(sizeof kGarbage + ii::kMaxFrame),
      payload_(ii::kMaxPayload) {}

ConnectionEnd HostConnection::Run(const std::function<bool()>& idle_yield) {
  for (;;) {
    // A value means the connection is over; nullopt means message_ now holds one complete host
    // message.
    if (const auto end = ReadMessage(idle_yield)) return *end;
    Reply reply = instrument_.Handle(message_.data(), message_.size(), &state_);
    // Requests marked silent by a fault get no frames at all, and the loop goes straight back to
    // reading.
    if (!reply.send) continue;
    ConnectionEnd end = ConnectionEnd::kStopped;
    const SendOutcome outcome = SendReply(reply, &end);
    // Only a reply whose every frame went out and whose acknowledgements arrived counts as
    // delivered; an abandoned reply is not, and the loop reads the host's next message from
    // whatever is already in rx_.
    if (outcome == SendOutcome::kComplete) instrument_.Delivered(reply);
    if (outcome == SendOutcome::kEnd) return end;
  }
}

// Returns the end it was given so that callers can write "*end = Fail(...)"; only protocol errors
// bump their counter, but every call traces the reason and flushes stats.
ConnectionEnd HostConnection::Fail(ConnectionEnd end, const std::string& why) {
  if (end == ConnectionEnd::kProtocolError) stats_.Add(Counter::kProtocolErrors);
  trace_.Problem("connection: " + why + "; closing it");
  stats_.Flush();
  return end;
}

void HostConnection::DropFront(std::size_t n) {
  // n must not exceed rx_count_; the bytes left after the first n move to the front, so frame
  // parsing always starts at rx_[0].
  std::memmove(rx_.data(), rx_.data() + n, rx_count_ - n);
  rx_count_ -= static_cast<std::uint32_t>(n);
}

StreamStatus HostConnection::Fill(std::uint32_t timeout_ms) {
  const std::size_t room = rx_.size() - rx_count_;
  if (room == 0) {
    return StreamStatus::kTimeout;  // cannot happen: a full buffer always holds a frame
  }
  std::size_t received = 0;
  const StreamStatus status = stream_.Read(rx_.data() + rx_count_, room, timeout_ms, &received);
  // Only kData grows the count; a timeout or a close leaves rx_ as it was.
  if (status == StreamStatus::kData) rx_count_ += static_cast<std::uint32_t>(received);
  return status;
}

// Sleeps in poll_ms slices so that a stop is seen; with ms 250 and poll_ms 100 it sleeps 100, 100
// and then 50 before returning true.
bool HostConnection::Pause(std::uint32_t ms) {
  const std::uint32_t start = platform::TickCount();
  for (;;) {
    if (stop_.load()) return false;
    const std::uint32_t elapsed = platform::ElapsedMs(start, platform::TickCount());
    if (elapsed >= ms) return true;
    platform::SleepMs(std::min(limits_.poll_ms, ms - elapsed));
  }
}

// Takes at most one frame per call, and the checks run in order: start bytes, length, direction
// flags, frame count, index, message size; only then is the payload appended.
HostConnection::Step HostConnection::TakeFrame(ConnectionEnd* end) {
  if (rx_count_ == 0) return Step::kNeedBytes;
  // Buffered bytes that cannot begin a frame end the connection at once, instead of waiting for
  // more bytes that could never make a frame.
  if (!ii::CouldStartFrame(rx_.data(), rx_count_)) {
    *end = Fail(ConnectionEnd::kProtocolError, "bytes that do not start a frame");
    return Step::kEnd;
  }
  ii::FrameHeader header;
  // ExtractFrame reads from the front of rx_ and updates rx_count_ itself, so a taken or discarded
  // frame is no longer in the buffer.
  const ii::ExtractResult result = ii::ExtractFrame(rx_.data(), &rx_count_, frame_.data(), &header);
  if (result == ii::ExtractResult::kNothing) return Step::kNeedBytes;
  // A discarded frame is one whose declared length is too large, so the connection ends rather
  // than trying to resynchronise.
  if (result == ii::ExtractResult::kDiscarded) {
    *end = Fail(ConnectionEnd::kProtocolError, "a frame whose length is over 8192");
    return Step::kEnd;
  }
  // A host frame must carry the host bit and must not carry the instrument bit; either mistake is
  // a protocol error.
  if ((header.flags & ii::kFlagFromHost) == 0 || (header.flags & ii::kFlagFromInstrument) != 0) {
    *end = Fail(ConnectionEnd::kProtocolError,
                "frame flags " + FlagsText(header.flags) + " are not a host frame's");
    return Step::kEnd;
  }
  // Bounds the frame count before the index check below casts expected_index_ to 16 bits.
  if (expected_index_ >= kMaxFramesPerMessage) {
    *end = Fail(ConnectionEnd::kProtocolError, "a message of more than 65535 frames");
    return Step::kEnd;
  }
  // Indexes count up from 0 within each message; a skipped or repeated frame ends the connection.
  if (header.index != static_cast<std::uint16_t>(expected_index_)) {
    *end = Fail(ConnectionEnd::kProtocolError, "frame index " + std::to_string(header.index) + ", expected " +
                                                   std::to_string(expected_index_));
    return Step::kEnd;
  }
  // Checked before the append, so message_ never grows past max_message; with a 1 MiB limit and
  // 1048000 bytes held, a frame of 600 more bytes is refused.
  if (message_.size() + header.length > limits_.max_message) {
    *end = Fail(ConnectionEnd::kProtocolError,
                "a message of more than " + std::to_string(limits_.max_message) + " bytes");
    return Step::kEnd;
  }
  const bool more = (header.flags & ii::kFlagMore) != 0;
  // Bit 0 and the high bits are not examined by a receiver, but a host that gets them
  // wrong is counted, so that tests of the host can see it.
  if (expected_index_ == 0) {
    // The first frame's flags are kept so that its continued bit can be compared with the final
    // message size.
    first_flags_ = header.flags;
  } else if ((header.flags & ii::kFlagContinued) == 0) {
    flag_warning_ = true;
  }
  // Warns about any high-nibble flag bit, or about a frame that announces more while carrying less
  // than a full payload.
  if ((header.flags & 0xF0) != 0 || (more && header.length != ii::kMaxPayload)) {
    flag_warning_ = true;
  }
  // The payload follows the frame header inside frame_ and is header.length bytes long.
  message_.insert(message_.end(), frame_.data() + ii::kHeaderSize,
                  frame_.data() + ii::kHeaderSize + header.length);
  ++expected_index_;
  if (more) {
    // Each frame with the more bit is acknowledged with one ack byte as soon as its payload is
    // stored; a failed write ends the connection.
    if (!stream_.Write(&ii::kAck, 1)) {
      *end = Fail(ConnectionEnd::kWriteFailed, "sending an acknowledgement failed");
      return Step::kEnd;
    }
    return Step::kFrameTaken;
  }
  const bool continued = (first_flags_ & ii::kFlagContinued) != 0;
  // The first frame's continued bit must be set exactly when the message needs more than one
  // payload: a message of kMaxPayload + 1 bytes needs it, and a 10-byte message must not have it.
  if (continued != (message_.size() > ii::kMaxPayload)) flag_warning_ = true;
  // Flag warnings are counted and traced but never end the connection; the message is still handed
  // on.
  if (flag_warning_) {
    stats_.Add(Counter::kHostFlagWarnings);
    trace_.Problem("host message of " + std::to_string(message_.size()) +
                   " bytes has a wrong bit 0, high flag bits or a short inner frame");
  }
  return Step::kMessage;
}

std::optional<ConnectionEnd> HostConnection::ReadMessage(const std::function<bool()>& idle_yield) {
  // Per-message state starts fresh; bytes already in rx_ are kept, since they may be the start of
  // this message.
  message_.clear();
  expected_index_ = 0;
  first_flags_ = 0;
  flag_warning_ = false;
  // The I/O time limit counts from the last frame taken or bytes received, not from the start of
  // the message.
  std::uint32_t last_progress = platform::TickCount();
  for (;;) {
    if (stop_.load()) return ConnectionEnd::kStopped;
    // A lone 0x06 between messages is a late acknowledgement of a reply that was
    // abandoned (stall, or the host moved on): it is no message.
    if (expected_index_ == 0) {
      // Skipped only while no frame of a message has been taken; an ack byte in the middle of a
      // message goes to TakeFrame and ends the connection there.
      std::size_t acks = 0;
      while (acks < rx_count_ && rx_[acks] == ii::kAck) ++acks;
      if (acks > 0) DropFront(acks);
    }
    ConnectionEnd end = ConnectionEnd::kStopped;
    switch (TakeFrame(&end)) {
      case Step::kMessage:
        return std::nullopt;
      case Step::kEnd:
        return end;
      case Step::kFrameTaken:
        last_progress = platform::TickCount();
        continue;
      case Step::kNeedBytes:
        break;
    }
    // Idle means no frame taken and nothing buffered; buffered bytes of a partial first frame
    // already count against the time limit.
    if (expected_index_ == 0 && rx_count_ == 0) {
      // Idle between messages: no time limit, but a waiting connection takes over.
      StreamStatus status = Fill(0);
      // Fill(0) is a poll with no wait; idle_yield is asked only when nothing at all has arrived.
      if (status == StreamStatus::kTimeout) {
        if (idle_yield && idle_yield()) return ConnectionEnd::kYielded;
        status = Fill(limits_.poll_ms);
      }
      // A timeout on the second Fill just goes round again; only a close ends the idle wait.
      if (status == StreamStatus::kClosed) return ConnectionEnd::kPeerClosed;
      // Resetting here keeps idle time from counting against the first frame's time limit.
      last_progress = platform::TickCount();
      continue;
    }
    const std::uint32_t elapsed = platform::ElapsedMs(last_progress, platform::TickCount());
    if (elapsed >= limits_.io_timeout_ms) {
      return Fail(ConnectionEnd::kTimedOut, "a host message unfinished for " + std::to_string(elapsed) + " ms");
    }
    // Waits no longer than the time left; with io_timeout_ms 5000, elapsed 4950 and poll_ms 100 it
    // waits 50 ms.
    const StreamStatus status = Fill(std::min(limits_.poll_ms, limits_.io_timeout_ms - elapsed));
    if (status == StreamStatus::kClosed) {
      trace_.Request("the host closed the connection in the middle of a message");
      return ConnectionEnd::kPeerClosed;
    }
    if (status == StreamStatus::kData) last_progress = platform::TickCount();
  }
}

// Looks at rx_ before reading, because the acknowledgement may already have arrived with earlier
// bytes.
HostConnection::SendOutcome HostConnection::AwaitAck(ConnectionEnd* end) {
  const std::uint32_t start = platform::TickCount();
  for (;;) {
    if (rx_count_ > 0) {
      if (rx_[0] == ii::kAck) {
        DropFront(1);
        return SendOutcome::kComplete;
      }
      // The host has given up on this reply and sent its next request.
      trace_.Request("the host sent a frame instead of an acknowledgement: reply abandoned");
      // The byte is left in rx_ so that ReadMessage parses it as the start of the host's next
      // request.
      return SendOutcome::kAbandoned;
    }
    // The stop flag is checked only after buffered bytes, so an ack already received still
    // completes the reply.
    if (stop_.load()) {
      *end = ConnectionEnd::kStopped;
      return SendOutcome::kEnd;
    }
    const std::uint32_t elapsed = platform::ElapsedMs(start, platform::TickCount());
    if (elapsed >= limits_.io_timeout_ms) {
      *end = Fail(ConnectionEnd::kTimedOut, "no acknowledgement within " + std::to_string(elapsed) + " ms");
      return SendOutcome::kEnd;
    }
    // A timeout from Fill simply loops back to the elapsed check.
    if (Fill(std::min(limits_.poll_ms, limits_.io_timeout_ms - elapsed)) == StreamStatus::kClosed) {
      trace_.Request("the host closed the connection during a reply");
      *end = ConnectionEnd::kPeerClosed;
      return SendOutcome::kEnd;
    }
  }
}

// Frames are sent one at a time, each read from the body into payload_ just before it is encoded.
HostConnection::SendOutcome HostConnection::SendReply(Reply& reply, ConnectionEnd* end) {
  const std::uint8_t request = reply.request;
  const std::uint64_t total = reply.body->Size();
  const std::uint64_t frames = ii::FrameCount(total);
  // A reply too long to number is not sent at all; it is abandoned and the connection carries on.
  if (frames > kMaxFramesPerMessage) {
    trace_.Problem("a reply of " + std::to_string(total) + " bytes needs more than 65535 frames");
    return SendOutcome::kAbandoned;
  }
  // frames is at most kMaxFramesPerMessage here, so the 32-bit counter covers it.
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The body streams from its source, so the frames are cut one at a time.
    const ii::MessageFrame frame = ii::FrameOfMessage(ii::Sender::kInstrument, total, i);
    // A body read failure ends the connection; some frames of the reply may already have gone out.
    if (!reply.body->Read(payload_.data(), frame.length)) {
      *end = Fail(ConnectionEnd::kReplyFailed, "reading frame " + std::to_string(i) + " of the reply");
      return SendOutcome::kEnd;
    }
    std::uint8_t flags = frame.flags;
    std::uint16_t index = frame.index;
    // The wrong-index fault sends frame i with index i + 1, so frame 0 goes out as index 1.
    if (faults_.FrameFaultAt(FrameFaultKind::kWrongIndexAt, request, i)) {
      index = static_cast<std::uint16_t>(i + 1);
      trace_.Request("frame " + std::to_string(i) + " sent with index " + std::to_string(index) + " (fault)");
    }
    if (faults_.FrameFaultAt(FrameFaultKind::kHostBitAt, request, i)) {
      flags = static_cast<std::uint8_t>(flags | ii::kFlagFromHost);
      trace_.Request("frame " + std::to_string(i) + " sent with the host bit (fault)");
    }
    std::size_t garbage = 0;
    // The garbage goes out in the same Write call as frame 0, directly in front of its bytes in
    // tx_.
    if (i == 0 && faults_.GarbageBefore(request)) {
      std::memcpy(tx_.data(), kGarbage, sizeof kGarbage);
      garbage = sizeof kGarbage;
    }
    const std::size_t size = ii::EncodeFrame(flags, index, payload_.data(), frame.length, tx_.data() + garbage);
    if (!stream_.Write(tx_.data(), garbage + size)) {
      *end = Fail(ConnectionEnd::kWriteFailed, "sending frame " + std::to_string(i) + " failed");
      return SendOutcome::kEnd;
    }
    // Checked after the write, so the named frame does reach the host before the connection ends.
    if (faults_.FrameFaultAt(FrameFaultKind::kDropAfter, request, i)) {
      trace_.Request("dropping the connection after frame " + std::to_string(i) + " (fault)");
      *end = ConnectionEnd::kDropped;
      return SendOutcome::kEnd;
    }
    if (faults_.FrameFaultAt(FrameFaultKind::kStallAfter, request, i)) {
      // With no stall time the rest of the reply is never sent: it is abandoned and, with no
      // acknowledgement awaited, the next message is read.
      if (!faults_.stall_ms) {
        trace_.Request("reply stalled after frame " + std::to_string(i) + " (fault)");
        return SendOutcome::kAbandoned;
      }
      trace_.Request("pausing " + std::to_string(*faults_.stall_ms) + " ms after frame " + std::to_string(i) +
                     " (fault)");
      // Only a stop ends the pause early; after it, sending carries on with the acknowledgement
      // wait.
      if (!Pause(*faults_.stall_ms)) {
        *end = ConnectionEnd::kStopped;
        return SendOutcome::kEnd;
      }
    }
    // Only frames that announce more wait for an acknowledgement; the last frame is not
    // acknowledged.
    if (frame.more) {
      const SendOutcome outcome = AwaitAck(end);
      if (outcome != SendOutcome::kComplete) return outcome;
    }
  }
  // Reached once every frame is written and every acknowledgement is received.
  return SendOutcome::kComplete;
}

}  // namespace ardo_sim
