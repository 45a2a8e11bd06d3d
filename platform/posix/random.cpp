#include "platform/random.h"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>

namespace platform {

bool StrongRandomBytes(std::uint8_t* out, std::size_t length) {
  if (out == nullptr && length > 0) return false;
  // getrandom may hand out fewer bytes than asked (large requests, signals); the bound on
  // passes only stops a source that keeps failing softly.
  constexpr int kMaxPasses = 1000;
  std::size_t filled = 0;
  for (int pass = 0; filled < length && pass < kMaxPasses; ++pass) {
    const ssize_t n = ::getrandom(out + filled, length - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled == length;
}

}  // namespace platform
