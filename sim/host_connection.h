#pragma once
// One TCP connection from the instrument's side: host messages reassembled from II frames
// (every host frame with the more bit acknowledged by a lone 0x06), each answered as
// instrument frames of at most 8192 payload bytes, with a wait for the host's 0x06 after
// every frame that announces more. The frame faults act here.
//
// Nothing from the host is trusted: a frame that is not a host frame, a wrong index, a
// length over 8192, garbage, a message over 1 MiB or more than 65535 frames ends the
// connection; a frame, message or acknowledgement left unfinished for the I/O time limit
// ends it too. Memory is fixed per connection (two frame buffers and the message, bounded).
//
// The byte stream is an interface so that the framing can be tested without sockets.
// Threads: a HostConnection runs on the thread that calls Run; `stop` may be set from anywhere
// and is seen within one poll slice.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/instrument.h"
#include "sim/stats.h"
#include "sim/trace.h"

namespace ardo_sim {

// clang-format 14 takes an attribute in an enum's head for a braced initializer.
// clang-format off
enum class [[nodiscard]] StreamStatus { kData, kTimeout, kClosed };
// clang-format on

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Waits up to timeout_ms for bytes and takes what has arrived (at most capacity).
  virtual StreamStatus Read(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms,
                            std::size_t* received) = 0;
  // Sends every byte, as one send where the stream allows; false when the connection failed
  // or would not take the bytes within its own time limit.
  virtual bool Write(const std::uint8_t* data, std::size_t length) = 0;
};

struct ConnectionLimits {
  std::uint32_t io_timeout_ms = 5000;  // unfinished frame, message or acknowledgement
  std::uint32_t poll_ms = 100;         // slice of every wait (stop flag, idle check)
  std::size_t max_message = 1u << 20;
};

enum class ConnectionEnd {
  kPeerClosed,     // the host closed the connection
  kStopped,        // the simulator is stopping
  kYielded,        // idle, and a new connection is waiting
  kTimedOut,       // the host left something unfinished too long
  kProtocolError,  // the host sent something that is not a host message
  kDropped,        // fault drop-after-frame
  kWriteFailed,    // the connection would not take our bytes
  kReplyFailed,    // the reply could not be read (the archive file failed)
};

const char* ConnectionEndText(ConnectionEnd end);

class HostConnection {
 public:
  HostConnection(ByteStream& stream, Instrument& instrument, const Faults& faults, Stats& stats, Trace& trace,
                 const ConnectionLimits& limits, const std::atomic<bool>& stop);

  // Serves messages until the connection ends. `idle_yield` is asked while no message is
  // under way; true ends the session so that a waiting connection can take its place.
  ConnectionEnd Run(const std::function<bool()>& idle_yield);

 private:
  enum class Step { kMessage, kFrameTaken, kNeedBytes, kEnd };
  enum class SendOutcome { kComplete, kAbandoned, kEnd };

  // Reassembles the next host message into message_; nothing when one is complete.
  std::optional<ConnectionEnd> ReadMessage(const std::function<bool()>& idle_yield);
  Step TakeFrame(ConnectionEnd* end);
  SendOutcome SendReply(Reply& reply, ConnectionEnd* end);
  // Waits for the host's 0x06 after a frame with the more bit.
  SendOutcome AwaitAck(ConnectionEnd* end);
  // Reads more bytes into rx_; kData, or kTimeout after `timeout_ms`, or kClosed.
  StreamStatus Fill(std::uint32_t timeout_ms);
  bool Pause(std::uint32_t ms);  // false when stopped
  void DropFront(std::size_t n);
  ConnectionEnd Fail(ConnectionEnd end, const std::string& why);

  ByteStream& stream_;
  Instrument& instrument_;
  const Faults& faults_;
  Stats& stats_;
  Trace& trace_;
  const ConnectionLimits limits_;
  const std::atomic<bool>& stop_;
  ConnectionState state_;

  std::vector<std::uint8_t> rx_;  // received bytes not yet taken as frames
  std::uint32_t rx_count_ = 0;
  std::vector<std::uint8_t> frame_;  // one extracted host frame
  std::vector<std::uint8_t> tx_;     // one outgoing frame, garbage in front when asked
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> message_;  // the host message being reassembled
  std::uint32_t expected_index_ = 0;
  std::uint8_t first_flags_ = 0;
  bool flag_warning_ = false;
};

}  // namespace ardo_sim
