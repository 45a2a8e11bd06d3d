#pragma once
// Identification of a connected instrument: its software version (information request
// 0x02), the version its text console reports for "ver\r" (console request 0x0C), the
// gate that decides whether it can deliver log archives, and the connection line.
//
// A missing or malformed reply leaves a version as it was (0 at first), which the gate
// rejects: an instrument that does not answer is treated as too old.
#include <cstdint>
#include <string>

#include "link/instrument_interface.h"

namespace tool {

struct SoftwareVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
};

struct ConsoleVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
};

inline constexpr std::uint32_t kInfoReplyCapacity = 387;
inline constexpr std::uint32_t kInfoVersionOffset = 67;
inline constexpr std::uint32_t kConsoleReplyCapacity = 519;
inline constexpr std::uint32_t kConsoleVersionOffset = 13;
inline constexpr int kMaxDottedParts = 9;

// Sets `version` from a reply with three or more dotted parts; otherwise leaves it.
void QuerySoftwareVersion(ilink::CInstrumentInterface& link, SoftwareVersion& version);
// Sets `version` from a reply with exactly two dotted parts; otherwise leaves it.
void QueryConsoleVersion(ilink::CInstrumentInterface& link, ConsoleVersion& version);

// The 11-byte console request for "ver\r": 0x0C, 0x00, the low 16 bits of `tick`, the text
// length with its terminator (5), the text and its terminator.
inline constexpr std::size_t kConsoleRequestSize = 11;
void EncodeConsoleVersionRequest(std::uint32_t tick, std::uint8_t* out);

// Splits `text` in place at '.', skipping the separators space, CR, LF and ':' at the
// start and after each dot. Fills parts[0..n-1] with the start of each part (at most
// nine; the ninth keeps the rest of the text) and parts[n] with nullptr; returns n >= 1.
int SplitDotted(char* text, char* parts[kMaxDottedParts + 1]);

// Decimal value of a part: leading white space, optional sign, leading digits; no digits
// gives 0; values beyond the int32 range are clamped to its limits.
std::int32_t DecimalValue(const char* part);

bool SupportsLogUpload(const SoftwareVersion& version);

// The versions as the connection line shows them: "4.110.2", "1.05".
std::string SoftwareVersionText(const SoftwareVersion& version);
std::string ConsoleVersionText(const ConsoleVersion& version);
// The versions start at 0 and only a usable reply sets them, so all zeros is "never told".
bool VersionTold(const SoftwareVersion& version);
bool VersionTold(const ConsoleVersion& version);

// "Connected to QX1 at 192.168.0.12 - [v4.110.2  v1.05]"; a missing name reads "(null)".
std::string FormatConnectionText(const char* instrumentName, std::uint32_t instrumentAddress,
                                 const SoftwareVersion& software, const ConsoleVersion& console);

}  // namespace tool
