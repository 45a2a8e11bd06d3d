/*
 * Converts between UTF-8 bytes and UTF-16 units by hand. DecodeUtf8 reads each lead byte to learn
 * the sequence length, checks the continuation bytes and the range, and splits code points above
 * U+FFFF into surrogate pairs. EncodeUtf8 joins pairs back and emits every code point through
 * AppendUtf8. No state outlives a call, and both append to the caller's string.
 */
#include "platform/utf_text.h"

#include <cstddef>

namespace platform::utf {

bool DecodeUtf8(std::string_view bytes, std::u16string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      if (lead == 0) return false;
      out.push_back(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if ((lead & 0xE0u) == 0xC0u) {
      cp = lead & 0x1Fu;
      length = 2;
      minimum = 0x80;
    } else if ((lead & 0xF0u) == 0xE0u) {
      cp = lead & 0x0Fu;
      length = 3;
      minimum = 0x800;
    } else if ((lead & 0xF8u) == 0xF0u) {
      cp = lead & 0x07u;
      length = 4;
      minimum = 0x10000;
    } else {
      return false;
    }
    // The lead byte promises `length` bytes; fewer left means the sequence is cut off at the end.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    // E.g. C0 80 yields cp 0, below minimum 0x80, so an overlong NUL is refused like a plain one.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // U+1F600 less 0x10000 is 0xF600, giving the high unit 0xD83D and the low unit 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FFu)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return true;
}

void AppendUtf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool EncodeUtf8(std::u16string_view text, std::string& out, LoneSurrogates lone) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Only a high unit directly followed by a low one forms a pair.
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      const std::uint32_t cp = 0x10000u + ((static_cast<std::uint32_t>(c) - 0xD800u) << 10) +
                               (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00u);
      AppendUtf8(cp, out);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      if (lone == LoneSurrogates::kRefuse) return false;
      // Under kKeep a lone unit keeps its three-byte form, e.g. 0xD800 becomes ED A0 80.
      AppendUtf8(c, out);
    } else {
      AppendUtf8(c, out);
    }
  }
  return true;
}

}  // namespace platform::utf
