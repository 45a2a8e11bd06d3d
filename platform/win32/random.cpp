#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace platform {

bool StrongRandomBytes(std::uint8_t* out, std::size_t length) {
  if (out == nullptr && length > 0) return false;
  // The system-preferred generator needs no algorithm handle; one call takes at most a
  // ULONG's worth of bytes.
  constexpr std::size_t kMaxChunk = 0x10000000u;
  std::size_t filled = 0;
  while (filled < length) {
    const std::size_t chunk = std::min(length - filled, kMaxChunk);
    const NTSTATUS status = BCryptGenRandom(nullptr, out + filled, static_cast<ULONG>(chunk),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return false;  // an NTSTATUS with the error bit set
    filled += chunk;
  }
  return true;
}

}  // namespace platform
