#pragma once
// The dotted text of an IPv4 address ("198.51.100.2"), for addresses held as host-order
// uint32 values with the first dotted component most significant. One formatter and one
// strict parser for every message, option and test that names an address.
//
// The adapter scan reads the adapters' address texts with its own lenient
// ParseDottedAddress (link/instrument_interface.h), which keeps the original's reading of
// odd texts; this parser is for text that people and tests write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ilink {

// The address from its four dotted components, each 0 to 255.
constexpr std::uint32_t Ipv4Address(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// "a.b.c.d", each component in decimal without leading zeros.
std::string DottedText(std::uint32_t address);

// Exactly four decimal components of one to three digits, each at most 255, separated by
// single dots, with nothing before or after; anything else gives nothing.
std::optional<std::uint32_t> ParseStrictDottedAddress(std::string_view text);

}  // namespace ilink
