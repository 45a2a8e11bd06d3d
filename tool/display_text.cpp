#include "tool/display_text.h"

#include <cstdint>

namespace tool {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByteEscape(std::string& shown, unsigned char byte) {
  shown += "\\x";
  shown.push_back(kHex[byte >> 4]);
  shown.push_back(kHex[byte & 0xFu]);
}

void AppendCodePointEscape(std::string& shown, std::uint32_t code) {
  shown += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) shown.push_back(kHex[(code >> shift) & 0xFu]);
}

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point,
// or 0 when the bytes there are not one: a stray continuation byte, a truncated sequence,
// an overlong form, a surrogate or a value past U+10FFFF.
std::size_t DecodeUtf8(std::string_view text, std::uint32_t* code) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  std::uint32_t value = 0;
  std::uint32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0u) != 0x80u) return 0;
    value = (value << 6) | (at(i) & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

// Characters that control a display rather than show something: the C1 controls, and
// the bidirectional controls, which reorder the text around them.
bool IsControlCodePoint(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string ForDisplay(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        AppendByteEscape(shown, byte);
      } else {
        shown.push_back(text[i]);
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t length = DecodeUtf8(text.substr(i), &code);
    if (length == 0) {
      // Not UTF-8 here: the byte stands alone, and one in the C1 range is a control to an
      // 8-bit terminal.
      if (byte <= 0x9F) {
        AppendByteEscape(shown, byte);
      } else {
        shown.push_back(text[i]);
      }
      ++i;
      continue;
    }
    if (IsControlCodePoint(code)) {
      AppendCodePointEscape(shown, code);
    } else {
      shown.append(text.substr(i, length));
    }
    i += length;
  }
  return shown;
}

}  // namespace tool
