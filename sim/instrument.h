#pragma once
// The instrument's answers to the host's TCP requests: login, information, console, the
// three archive requests and two test requests. Pure of sockets: a whole request message
// in, a reply (or none) out; the framing lives in HostConnection.
//
// Threads: used by the TCP side's thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/wire/login_codec.h"
#include "sim/faults.h"
#include "sim/log_archive.h"
#include "sim/config.h"
#include "sim/reply_source.h"
#include "sim/stats.h"
#include "sim/trace.h"

namespace ardo_sim {

inline constexpr std::uint8_t kEchoRequest = 0xE1;        // reply: the request itself
inline constexpr std::uint8_t kSizedReplyRequest = 0xE2;  // E2 <uint32 LE n>: n bytes, k mod 251
inline constexpr std::uint8_t kReplyNotLoggedIn = 0xFE;
inline constexpr std::uint8_t kReplyUnknown = 0xFF;

inline constexpr std::size_t kInfoReplySize = 387;
inline constexpr std::size_t kInfoModelOffset = 1;
inline constexpr std::size_t kInfoNameOffset = 33;
inline constexpr std::size_t kInfoVersionOffset = 67;
inline constexpr std::size_t kConsoleReplySize = 519;
inline constexpr std::size_t kConsoleTextOffset = 13;
inline constexpr const char* kModelText = "Ardo QX (simulated)";

struct InstrumentConfig {
  Identity identity;
  ilink::login::LoginTable login_table{};
  std::string software_version = "4.110.2";
  std::string console_version = "1.5";
};

// Per connection: a login holds for the connection it was made on.
struct ConnectionState {
  bool logged_in = false;
};

struct Reply {
  std::uint8_t request = 0;  // the request's first byte; 0 for an empty message
  bool send = true;          // false: the request goes unanswered (no-reply-to)
  std::unique_ptr<ReplySource> body;
  bool archive = false;  // the body is the prepared archive, whole
};

class Instrument {
 public:
  Instrument(InstrumentConfig config, const Faults& faults, LogArchive& archive, Stats& stats, Trace& trace)
      : config_(std::move(config)), faults_(faults), archive_(archive), stats_(stats), trace_(trace) {}

  Reply Handle(const std::uint8_t* message, std::size_t length, ConnectionState* state);
  // Every frame of the reply went out.
  void Delivered(const Reply& reply);

 private:
  std::unique_ptr<ReplySource> Login(const std::uint8_t* message, std::size_t length, ConnectionState* state,
                                     std::string* summary);
  std::unique_ptr<ReplySource> Console(const std::uint8_t* message, std::size_t length, std::string* summary);

  const InstrumentConfig config_;
  const Faults& faults_;
  LogArchive& archive_;
  Stats& stats_;
  Trace& trace_;
};

// The two fixed-size identification replies, as Handle sends them.
std::vector<std::uint8_t> InfoReply(const Identity& identity, const std::string& version);
std::vector<std::uint8_t> ConsoleReply(const std::uint8_t* request, std::size_t length,
                                       const std::string& console_version);
// The command text of a console request ("" when there is none).
std::string ConsoleCommand(const std::uint8_t* request, std::size_t length);

}  // namespace ardo_sim
