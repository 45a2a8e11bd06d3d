/*
 * Turns each --fault NAME[=VALUE] into fields of a Faults and answers the simulator's questions
 * about them. ParseFault lowercases the name and parses the value with ParseUnsigned or
 * ParseRequestSelector. It then either sets a scalar field, where a repeat overwrites, or appends
 * to a list, where repeats accumulate. The query methods search those lists: SilentTo,
 * GarbageBefore and FrameFaultAt report whether any entry matches, while ReplySize returns the
 * last matching entry, so a later --fault for the same request wins.
 */
#include "sim/faults.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "sim/limits.h"

namespace ardo_sim {
namespace {

// Only the field that matters for the selector's side is compared. A TCP selector therefore never
// equals a discovery one, even though both carry a default code and kind.
bool SameSelector(const RequestSelector& a, const RequestSelector& b) {
  if (a.discovery != b.discovery) return false;
  return a.discovery ? a.kind == b.kind : a.code == b.code;
}

// Accepts decimal, or hex after 0x; the whole text must be digits and at most max. "0x10" gives
// 16, while "0x" alone is not stripped and fails at the 'x'. Empty text, a sign, or a number
// beyond 64 bits gives nullopt.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool Faults::SilentTo(std::uint8_t request) const {
  RequestSelector wanted;
  wanted.code = request;
  return std::any_of(no_reply_to.begin(), no_reply_to.end(),
                     [&](const RequestSelector& s) { return SameSelector(s, wanted); });
}

bool Faults::SilentTo(DiscoveryRequest request) const {
  RequestSelector wanted;
  wanted.discovery = true;
  wanted.kind = request;
  return std::any_of(no_reply_to.begin(), no_reply_to.end(),
                     [&](const RequestSelector& s) { return SameSelector(s, wanted); });
}

// Every entry is scanned and the last match is kept, so login-reply-bytes=10 followed by
// reply-bytes=F0:4 gives 4.
std::optional<std::uint32_t> Faults::ReplySize(std::uint8_t request) const {
  std::optional<std::uint32_t> found;
  for (const ReplySizeFault& f : reply_sizes) {
    if (!f.request.discovery && f.request.code == request) found = f.bytes;
  }
  return found;
}

std::optional<std::uint32_t> Faults::ReplySize(DiscoveryRequest request) const {
  std::optional<std::uint32_t> found;
  for (const ReplySizeFault& f : reply_sizes) {
    if (f.request.discovery && f.request.kind == request) found = f.bytes;
  }
  return found;
}

// garbage_before_all covers every request, whatever the list holds.
bool Faults::GarbageBefore(std::uint8_t request) const {
  return garbage_before_all ||
         std::find(garbage_before.begin(), garbage_before.end(), request) != garbage_before.end();
}

// All three must match, so a fault at frame 3 of 0x19 leaves frame 3 of other replies alone.
bool Faults::FrameFaultAt(FrameFaultKind kind, std::uint8_t request, std::uint32_t frame) const {
  return std::any_of(frame_faults.begin(), frame_faults.end(), [&](const FrameFault& f) {
    return f.kind == kind && f.request == request && f.frame == frame;
  });
}

std::optional<RequestSelector> ParseRequestSelector(std::string_view text) {
  RequestSelector selector;
  const std::string lower = Lower(text);
  // Names are matched case-insensitively. Everything else is hex, so "19" selects 0x19 (25), not
  // nineteen.
  if (lower == "discover" || lower == "locate" || lower == "probe") {
    selector.discovery = true;
    selector.kind = lower == "discover" ? DiscoveryRequest::kDiscover
                    : lower == "locate" ? DiscoveryRequest::kLocate
                                        : DiscoveryRequest::kProbe;
    return selector;
  }
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  // Only one or two hex digits are allowed after an optional 0x, so the value fits a byte; "123"
  // and a bare "0x" are rejected.
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  selector.code = static_cast<std::uint8_t>(value);
  return selector;
}

bool ParseFault(std::string_view text, Faults* faults, std::string* error) {
  const std::size_t equals = text.find('=');
  // Without '=', substr takes the whole text as the name. The value is everything after the first
  // '=', so it may itself contain '='.
  const std::string name = Lower(text.substr(0, equals));
  const bool has_value = equals != std::string_view::npos;
  const std::string_view value = has_value ? text.substr(equals + 1) : std::string_view();
  auto fail = [&](const std::string& why) {
    *error = "--fault " + std::string(text) + ": " + why;
    return false;
  };
  // A trailing '=' with nothing after it still counts as a value, so "refuse-login=" fails.
  auto no_value = [&]() { return has_value ? fail("takes no value") : true; };
  // The number after '=', or `alone` for a fault named without one.
  auto number_or = [&](std::uint64_t alone, std::uint64_t max) -> std::optional<std::uint64_t> {
    // With '=' but no digits, the value is empty and ParseUnsigned rejects it, unlike the name
    // given alone.
    if (!has_value) return alone;
    return ParseUnsigned(value, max);
  };

  if (name == "refuse-login") {
    if (!no_value()) return false;
    faults->refuse_login = true;
    return true;
  }
  if (name == "wrong-login-echo") {
    if (!no_value()) return false;
    faults->wrong_login_echo = true;
    return true;
  }
  // Without '=' the value is empty and this fails. The selector is TCP byte 0xF0, the same entry
  // that reply-bytes=F0:N adds.
  if (name == "login-reply-bytes") {
    const auto n = ParseUnsigned(value, kMaxReplyBytes);
    if (!n) return fail("needs a byte count");
    ReplySizeFault f;
    f.request.code = 0xF0;
    f.bytes = static_cast<std::uint32_t>(*n);
    faults->reply_sizes.push_back(f);
    return true;
  }
  if (name == "reply-bytes") {
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos) return fail("needs REQ:N");
    const auto selector = ParseRequestSelector(value.substr(0, colon));
    if (!selector) return fail("unknown request '" + std::string(value.substr(0, colon)) + "'");
    // The byte limit depends on the side: kMaxDiscoveryReplyBytes for discovery, kMaxReplyBytes
    // for TCP.
    const auto n = ParseUnsigned(value.substr(colon + 1),
                                 selector->discovery ? kMaxDiscoveryReplyBytes : kMaxReplyBytes);
    if (!n) return fail("needs a byte count within the reply's limit");
    faults->reply_sizes.push_back({*selector, static_cast<std::uint32_t>(*n)});
    return true;
  }
  if (name == "drop-after-frame" || name == "stall-after-frame" || name == "wrong-index-at" ||
      name == "host-bit-at") {
    FrameFault f;
    f.kind = name == "drop-after-frame"    ? FrameFaultKind::kDropAfter
             : name == "stall-after-frame" ? FrameFaultKind::kStallAfter
             : name == "wrong-index-at"    ? FrameFaultKind::kWrongIndexAt
                                           : FrameFaultKind::kHostBitAt;
    // Without '@', substr(0, npos) keeps the whole value as K and the request stays the default
    // 0x19. "0@02" gives frame 0 of request 0x02.
    const std::size_t at = value.find('@');
    const auto frame = ParseUnsigned(value.substr(0, at), kMaxFramesPerMessage - 1);
    if (!frame) return fail("needs a frame number K (from 0)");
    f.frame = static_cast<std::uint32_t>(*frame);
    if (at != std::string_view::npos) {
      const auto selector = ParseRequestSelector(value.substr(at + 1));
      // Frame faults act on TCP replies only, so a discovery name after '@' is rejected.
      if (!selector || selector->discovery) return fail("needs a TCP request byte after '@'");
      f.request = selector->code;
    }
    faults->frame_faults.push_back(f);
    return true;
  }
  if (name == "stall-ms") {
    // The limit is 3,600,000 ms, one hour.
    const auto ms = ParseUnsigned(value, 3'600'000);
    if (!ms) return fail("needs milliseconds (at most 3600000)");
    faults->stall_ms = static_cast<std::uint32_t>(*ms);
    return true;
  }
  if (name == "garbage-before-reply") {
    if (!has_value) {
      faults->garbage_before_all = true;
      return true;
    }
    const auto selector = ParseRequestSelector(value);
    if (!selector || selector->discovery) return fail("needs a TCP request byte");
    faults->garbage_before.push_back(selector->code);
    return true;
  }
  if (name == "status-error") {
    const auto v = ParseUnsigned(value, 255);
    // Zero is refused, since status 0 is the normal 18 00 answer.
    if (!v || *v == 0) return fail("needs a status byte 1..255");
    faults->status_error = static_cast<std::uint8_t>(*v);
    return true;
  }
  if (name == "prepare-refused") {
    // Named alone it means status 1, and "=0" is refused as for status-error.
    const auto v = number_or(1, 255);
    if (!v || *v == 0) return fail("needs a status byte 1..255");
    faults->prepare_refused = static_cast<std::uint8_t>(*v);
    return true;
  }
  if (name == "no-reply-to") {
    const auto selector = ParseRequestSelector(value);
    // Unlike the frame and garbage faults, this one accepts both TCP bytes and discovery names.
    if (!selector) return fail("needs a request byte (hex) or discover, locate, probe");
    faults->no_reply_to.push_back(*selector);
    return true;
  }
  if (name == "accept-delay-ms") {
    const auto ms = ParseUnsigned(value, 600'000);
    if (!ms) return fail("needs milliseconds (at most 600000)");
    faults->accept_delay_ms = static_cast<std::uint32_t>(*ms);
    return true;
  }
  if (name == "accept-after-locate") {
    if (!no_value()) return false;
    faults->accept_after_locate = true;
    return true;
  }
  if (name == "stray-datagrams") {
    // Named alone it means 1, and "=0" is accepted, leaving no stray datagrams.
    const auto n = number_or(1, 16);
    if (!n) return fail("needs a count 0..16");
    faults->stray_datagrams = static_cast<std::uint32_t>(*n);
    return true;
  }
  // Reached for any name not matched above, including the empty name that text such as "=5"
  // produces.
  return fail("unknown fault");
}

std::string FaultHelpText() {
  // This text is what --help prints; a fault parsed above appears there only if it is listed here
  // as well.
  return R"(Faults (--fault NAME[=VALUE], repeatable). REQ is a request byte in hex (19, 0x19, F0)
or, where a discovery request makes sense, discover, locate or probe. Frame numbers K count
the frames of one reply from 0; a frame fault applies to every reply to its request, the
download 0x19 unless @REQ names another one.
  refuse-login             answer every login F0 01 (refused)
  wrong-login-echo         answer every login with F1 as its first byte (status unchanged)
  login-reply-bytes=N      cut or zero-pad the login reply to N bytes (same as reply-bytes=F0:N)
  reply-bytes=REQ:N        cut or zero-pad every reply to REQ to N bytes (discovery: N <= 512)
  drop-after-frame=K[@REQ] close the connection right after frame K went out
  stall-after-frame=K[@REQ] send nothing more of the reply after frame K (its more bit is
                           set); the connection stays open and the next request is served
  stall-ms=MS              with stall-after-frame: pause MS ms after frame K, then go on
  wrong-index-at=K[@REQ]   frame K carries index K+1; the reply goes on as usual
  host-bit-at=K[@REQ]      frame K has bit 2 (0x04, host) set as well; the reply goes on
  garbage-before-reply[=REQ] send 8 bytes of garbage (not 'II', not 0x06) in the same send
                           as the first frame of every reply (or of replies to REQ)
  status-error=V           once the archive is ready, the status reply is 18 V, not 18 00
  prepare-refused[=V]      answer prepare 1D V (default 1) and prepare nothing
  no-reply-to=REQ          count the request, send no reply (REQ may be discover, locate, probe)
  accept-delay-ms=MS       the TCP port is closed (connections refused) for MS ms after
                           "ardo-sim: ready" and again after each connection ends
  accept-after-locate      the TCP port is closed (connections refused) until a search by
                           name has been answered, and again after each connection ends
  stray-datagrams[=N]      send N (default 1) 16-byte datagrams that do not start with ZU to
                           the requester's port 23125 before each discovery reply)";
}

}  // namespace ardo_sim
