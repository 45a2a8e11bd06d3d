/*
 * Converts between host-order IPv4 values and dotted text: the formatter takes each byte from the
 * most significant down, and the parser consumes the text one component at a time and shifts each
 * into the low byte.
 */
#include "link/wire/dotted_address.h"

#include <charconv>

namespace ilink {

std::string DottedText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFFu) + "." +
         std::to_string((address >> 8) & 0xFFu) + "." + std::to_string(address & 0xFFu);
}

std::optional<std::uint32_t> ParseStrictDottedAddress(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Counting the digits before converting keeps a component to three digits, so from_chars
    // cannot overflow; leading zeros still pass, so "010" reads as 10.
    if (digits == 0 || digits > 3) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

}  // namespace ilink
