#include "tool/identification.h"

#include <array>
#include <cstdio>
#include <limits>

#include "link/wire/dotted_address.h"
#include "link/wire/ii_codec.h"
#include "platform/byte_order.h"
#include "platform/tick.h"

namespace tool {

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\r' || c == '\n' || c == ':'; }

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The reply's text from `offset`: it ends at its terminator, at the latest at the end of
// the buffer, so a copy with one more byte always holds a terminated text.
template <std::size_t Capacity>
void TextFrom(const std::array<std::uint8_t, Capacity>& reply, std::uint32_t offset,
              std::array<char, Capacity + 1>& text) {
  text.fill('\0');
  for (std::size_t i = offset; i < Capacity && reply[i] != 0; ++i) {
    text[i - offset] = static_cast<char>(reply[i]);
  }
}

}  // namespace

std::int32_t DecimalValue(const char* part) {
  const char* p = part;
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulate in 64 bits and stop growing once past the int32 range: the clamp is the same.
  std::int64_t value = 0;
  constexpr std::int64_t kBeyond = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value < kBeyond) value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

int SplitDotted(char* text, char* parts[kMaxDottedParts + 1]) {
  char* p = text;
  while (IsSeparator(*p)) ++p;
  int count = 0;
  parts[count++] = p;
  while (*p != '\0' && count < kMaxDottedParts) {
    if (*p == '.') {
      *p++ = '\0';
      while (IsSeparator(*p)) ++p;
      parts[count++] = p;
    } else {
      ++p;
    }
  }
  parts[count] = nullptr;
  return count;
}

namespace {

// Asks `request` and reads the dotted version text at `offset` of the reply: the value of
// each part goes into `numbers`, and the number of parts is returned. The exchange's result
// is not examined: a failed one leaves the zeroed buffer, which parses as one empty part,
// and each caller keeps its version unless the count is what it needs.
template <std::uint32_t Capacity>
int AskDottedNumbers(ilink::CInstrumentInterface& link, const std::uint8_t* request,
                     std::uint32_t requestLength, std::uint32_t offset,
                     std::int32_t (&numbers)[kMaxDottedParts]) {
  std::array<std::uint8_t, Capacity> reply{};
  std::uint32_t replyLength = 0;
  link.Transact(request, requestLength, reply.data(), &replyLength, Capacity);
  std::array<char, Capacity + 1> text;
  TextFrom(reply, offset, text);
  char* parts[kMaxDottedParts + 1];
  const int count = SplitDotted(text.data(), parts);
  for (int i = 0; i < count; ++i) numbers[i] = DecimalValue(parts[i]);
  return count;
}

}  // namespace

void QuerySoftwareVersion(ilink::CInstrumentInterface& link, SoftwareVersion& version) {
  const std::uint8_t request[] = {ilink::ii::kInfoRequest};
  std::int32_t numbers[kMaxDottedParts] = {};
  if (AskDottedNumbers<kInfoReplyCapacity>(link, request, sizeof request, kInfoVersionOffset, numbers) >= 3) {
    version = {numbers[0], numbers[1], numbers[2]};
  }
}

void EncodeConsoleVersionRequest(std::uint32_t tick, std::uint8_t* out) {
  static constexpr char kText[] = "ver\r";  // with its terminator: 5 bytes
  out[0] = ilink::ii::kConsoleRequest;
  out[1] = 0x00;
  platform::WriteLittleEndian16(static_cast<std::uint16_t>(tick), out + 2);
  platform::WriteLittleEndian16(static_cast<std::uint16_t>(sizeof kText), out + 4);
  for (std::size_t i = 0; i < sizeof kText; ++i) out[6 + i] = static_cast<std::uint8_t>(kText[i]);
}

void QueryConsoleVersion(ilink::CInstrumentInterface& link, ConsoleVersion& version) {
  std::uint8_t request[kConsoleRequestSize];
  EncodeConsoleVersionRequest(platform::TickCount(), request);
  std::int32_t numbers[kMaxDottedParts] = {};
  if (AskDottedNumbers<kConsoleReplyCapacity>(link, request, sizeof request, kConsoleVersionOffset, numbers) ==
      2) {
    version = {numbers[0], numbers[1]};
  }
}

bool SupportsLogUpload(const SoftwareVersion& v) {
  if (v.major >= 5) return true;
  if (v.major != 4) return false;
  if (v.minor >= 110) return true;
  switch (v.minor) {
    case 107:
      return v.patch >= 8;
    case 109:
      return v.patch >= 3;
    default:
      return false;  // 4.108 in every patch, and everything up to 4.106
  }
}

std::string FormatConnectionText(const char* instrumentName, std::uint32_t address,
                                 const SoftwareVersion& software, const ConsoleVersion& console) {
  char line[512];
  std::snprintf(line, sizeof line, "Connected to %s at %s - [v%d.%03d.%d  v%d.%02d]",
                instrumentName != nullptr ? instrumentName : "(null)", ilink::DottedText(address).c_str(),
                software.major, software.minor, software.patch, console.major, console.minor);
  return line;
}

std::string SoftwareVersionText(const SoftwareVersion& version) {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%03d.%d", version.major, version.minor, version.patch);
  return text;
}

std::string ConsoleVersionText(const ConsoleVersion& version) {
  char text[48];
  std::snprintf(text, sizeof text, "%d.%02d", version.major, version.minor);
  return text;
}

bool VersionTold(const SoftwareVersion& version) {
  return version.major != 0 || version.minor != 0 || version.patch != 0;
}
bool VersionTold(const ConsoleVersion& version) { return version.major != 0 || version.minor != 0; }

}  // namespace tool
