// Frame extraction as the TCP link drives it: the input is cut into receive chunks (each
// chunk's first byte says how many bytes follow, up to 255, so chunk boundaries fall
// anywhere in a frame), appended to a 16384-byte buffer the way the receive thread does,
// and frames are cut after every chunk the way Receive does. Checks that nothing is read
// or written outside the buffers and that every frame handed out is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/wire/ii_codec.h"

namespace {

constexpr std::uint32_t kBufferSize = 16384;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly sized heap blocks, so that AddressSanitizer sees any overrun.
  std::vector<std::uint8_t> buffer(kBufferSize);
  std::vector<std::uint8_t> out(ilink::ii::kMaxFrame);
  std::uint32_t count = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t chunk = std::min<std::size_t>(data[at], size - at - 1);
    ++at;
    // The receive thread drops a chunk that does not fit.
    if (chunk <= kBufferSize - count) {
      std::memcpy(buffer.data() + count, data + at, chunk);
      count += static_cast<std::uint32_t>(chunk);
    }
    at += chunk;
    for (;;) {
      std::vector<std::uint8_t> before(buffer.begin(), buffer.begin() + count);
      ilink::ii::FrameHeader header;
      const std::uint32_t held = count;
      const ilink::ii::ExtractResult result = ilink::ii::ExtractFrame(buffer.data(), &count, out.data(),
                                                                      &header);
      if (result == ilink::ii::ExtractResult::kNothing) {
        Check(count == held);
        break;
      }
      if (result == ilink::ii::ExtractResult::kDiscarded) {
        Check(count == 0);
        break;
      }
      const std::uint32_t frame = static_cast<std::uint32_t>(ilink::ii::kHeaderSize) + header.length;
      Check(header.length <= ilink::ii::kMaxPayload);
      Check(frame <= held && count == held - frame);
      Check(std::memcmp(out.data(), before.data(), frame) == 0);
      Check(out[0] == 'I' && out[1] == 'I' && out[2] == header.flags);
      Check((out[3] | out[4] << 8) == header.index);
      Check((out[5] | out[6] << 8) == header.length);
      Check(std::memcmp(buffer.data(), before.data() + frame, count) == 0);
      (void)ilink::ii::AcceptedByHost(header, header.index);
    }
  }
  return 0;
}
