#pragma once
// UTF-8 and UTF-16 text, converted without the system's help, so that the settings file
// outside Windows reads and writes the registry's own text form (UTF-16 code units) the
// same way on every platform. Strict on input: a byte sequence that is not well-formed
// UTF-8 is refused, never guessed at, because a name that changed on the way would
// address another value.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::utf {

inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends the UTF-16 form of well-formed UTF-8 to out: no overlong forms, no encoded
// surrogates, nothing past U+10FFFF, and no NUL. False at the first fault (out then
// holds the units before it).
bool DecodeUtf8(std::string_view bytes, std::u16string& out);

// Appends the UTF-8 form of one code point (at most U+10FFFF; a surrogate code point is
// written in its three-byte form).
void AppendUtf8(std::uint32_t cp, std::string& out);

// What to do with a surrogate that is not half of a pair (possible in a UTF-16 file).
enum class LoneSurrogates {
  kRefuse,  // the conversion fails
  kKeep,    // written in its own three-byte form, so that distinct names stay distinct
};

// Appends the UTF-8 form of UTF-16 text to out. False only for a lone surrogate under
// kRefuse.
bool EncodeUtf8(std::u16string_view text, std::string& out, LoneSurrogates lone);

}  // namespace platform::utf
