// Extraction of ZU datagrams from a receive buffer fed with arbitrary bytes, in chunks the
// way the datagram thread appends whole datagrams, checked against a plain model.
//
// Input: a sequence of steps, each a 2-byte little-endian chunk length (taken modulo 1100)
// followed by that many bytes. Each chunk is appended only when the thread would read it
// (more than 512 bytes free and the chunk fits), then datagrams are extracted until none
// is left, as Receive does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "link/wire/zu_codec.h"

namespace {

namespace zu = ilink::zu;
constexpr std::uint32_t kBufferSize = 4096;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The extraction rule written out plainly over a vector.
zu::ExtractResult ModelExtract(std::vector<std::uint8_t>& model, std::vector<std::uint8_t>* out) {
  if (model.size() < zu::kHeaderSize) return zu::ExtractResult::kNothing;
  if (model[0] != 'Z' || model[1] != 'U') {
    model.clear();
    return zu::ExtractResult::kDiscarded;
  }
  const std::size_t length = model[10] | (static_cast<std::size_t>(model[11]) << 8);
  if (length > zu::kMaxPayload) {
    model.clear();
    return zu::ExtractResult::kDiscarded;
  }
  if (model.size() < zu::kHeaderSize + length) return zu::ExtractResult::kNothing;
  const auto end = model.begin() + static_cast<std::ptrdiff_t>(zu::kHeaderSize + length);
  out->assign(model.begin(), end);
  model.erase(model.begin(), end);
  return zu::ExtractResult::kDatagram;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly sized heap blocks, so that AddressSanitizer sees any read or write past them.
  auto buffer = std::make_unique<std::uint8_t[]>(kBufferSize);
  auto out = std::make_unique<std::uint8_t[]>(zu::kMaxDatagram);
  std::uint32_t count = 0;
  std::vector<std::uint8_t> model;
  std::vector<std::uint8_t> expected;

  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::size_t n = (data[pos] | (static_cast<std::size_t>(data[pos + 1]) << 8)) % 1100;
    pos += 2;
    if (n > size - pos) n = size - pos;
    const std::uint8_t* chunk = data + pos;
    pos += n;

    const std::uint32_t freeSpace = kBufferSize - count;
    if (freeSpace > zu::kMaxPayload && n > 0 && n <= freeSpace) {
      if (count + n > kBufferSize) count = 0;
      std::memcpy(buffer.get() + count, chunk, n);
      count += static_cast<std::uint32_t>(n);
      model.insert(model.end(), chunk, chunk + n);
    }

    for (int guard = 0; guard <= static_cast<int>(kBufferSize); ++guard) {
      zu::DatagramHeader header;
      const std::uint32_t before = count;
      const zu::ExtractResult result = zu::ExtractDatagram(buffer.get(), &count, out.get(), &header);
      const zu::ExtractResult modelResult = ModelExtract(model, &expected);
      Check(result == modelResult);
      Check(count <= kBufferSize);
      Check(count == model.size());
      Check(count == 0 || std::memcmp(buffer.get(), model.data(), count) == 0);
      if (result == zu::ExtractResult::kNothing) {
        Check(count == before);
        break;
      }
      if (result == zu::ExtractResult::kDiscarded) {
        Check(count == 0);
        break;
      }
      Check(header.length <= zu::kMaxPayload);
      Check(before - count == zu::kHeaderSize + header.length);
      Check(expected.size() == zu::kHeaderSize + header.length);
      Check(std::memcmp(out.get(), expected.data(), expected.size()) == 0);
      std::uint32_t destination = 0;
      for (int i = 3; i >= 0; --i) destination = (destination << 8) | expected[2 + static_cast<std::size_t>(i)];
      Check(header.destination == destination);
    }
  }
  return 0;
}
