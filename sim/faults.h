#pragma once
// Failure knobs of the simulator, one `--fault NAME[=VALUE]` each, so that a test can make
// the instrument misbehave in one precise way and check what the host does about it.
//
// Frame faults count the frames of one reply from 0 and apply to every reply to the
// request they name (by default the download 0x19): `drop-after-frame=3` closes the
// connection right after frame 3 of each download reply, `stall-after-frame=0@02` stops
// the information reply after its first frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardo_sim {

// The three discovery requests, named in faults as "discover", "locate" and "probe".
enum class DiscoveryRequest { kDiscover, kLocate, kProbe };

// What a fault applies to: one TCP request (its first byte) or one discovery request.
struct RequestSelector {
  bool discovery = false;
  std::uint8_t code = 0;                                // TCP request byte
  DiscoveryRequest kind = DiscoveryRequest::kDiscover;  // when discovery
};

enum class FrameFaultKind {
  kDropAfter,     // close the connection right after the frame went out
  kStallAfter,    // send nothing more of this reply (or pause, with stall-ms)
  kWrongIndexAt,  // the frame carries index K+1
  kHostBitAt,     // the frame has bit 2 (host) set as well
};

struct FrameFault {
  FrameFaultKind kind = FrameFaultKind::kDropAfter;
  std::uint32_t frame = 0;
  std::uint8_t request = 0x19;
};

struct ReplySizeFault {
  RequestSelector request;
  std::uint32_t bytes = 0;  // the reply is cut, or padded with zero bytes, to this size
};

struct Faults {
  bool refuse_login = false;      // every login answered F0 01
  bool wrong_login_echo = false;  // every login answered F1 <status>
  std::vector<ReplySizeFault> reply_sizes;
  std::vector<FrameFault> frame_faults;
  std::optional<std::uint32_t> stall_ms;        // stall-after-frame pauses this long, then goes on
  bool garbage_before_all = false;              // garbage-before-reply without a request
  std::vector<std::uint8_t> garbage_before;     // garbage-before-reply=REQ
  std::optional<std::uint8_t> status_error;     // status answers this once ready, not 0
  std::optional<std::uint8_t> prepare_refused;  // prepare answered 1D <value>
  std::vector<RequestSelector> no_reply_to;
  std::uint32_t accept_delay_ms = 0;
  bool accept_after_locate = false;   // the TCP port stays closed until a search by name is answered
  std::uint32_t stray_datagrams = 0;  // stray non-ZU datagrams before each discovery reply

  bool SilentTo(std::uint8_t request) const;
  bool SilentTo(DiscoveryRequest request) const;
  std::optional<std::uint32_t> ReplySize(std::uint8_t request) const;
  std::optional<std::uint32_t> ReplySize(DiscoveryRequest request) const;
  bool GarbageBefore(std::uint8_t request) const;
  bool FrameFaultAt(FrameFaultKind kind, std::uint8_t request, std::uint32_t frame) const;
};

// Adds one `NAME[=VALUE]` to faults; false with a reason for an unknown name or a bad value.
bool ParseFault(std::string_view text, Faults* faults, std::string* error);

// "19", "0x19", "F0", or "discover", "locate", "probe".
std::optional<RequestSelector> ParseRequestSelector(std::string_view text);

// One paragraph per fault, for --help.
std::string FaultHelpText();

}  // namespace ardo_sim
