/*
 * Wraps the incremental Sha256 for a single buffer and spells a digest as lower-case hexadecimal.
 */
#include "platform/digest.h"

namespace platform {

std::optional<Sha256Digest> Sha256Of(const void* data, std::size_t length) {
  Sha256 hash;
  hash.Update(data, length);
  return hash.Finish();
}

std::string HexDigest(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // High nibble first, so the byte 0xA5 gives "a5".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

}  // namespace platform
