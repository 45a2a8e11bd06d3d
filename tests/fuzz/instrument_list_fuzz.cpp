// One received datagram read as a discovery-list reply, with arbitrary bytes: whatever
// comes, the reading ends without a fault, and an entry it accepts holds what the rules
// say (a 203-byte Discover reply addressed to one of our adapters, names within their
// 63 characters, the adapter it was addressed to).
//
// Input: 4 bytes of sender address (little-endian), then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/instrument_list.h"
#include "link/wire/zu_codec.h"

namespace {

namespace zu = ilink::zu;

void Check(bool condition) {
  if (!condition) std::abort();
}

const std::vector<ilink::ListAdapter> kAdapters = {
    {"eth0", 0xC6336401u, 0xC63364FFu},  // 198.51.100.1/24
    {"eth1", 0xA9FE0A01u, 0xA9FEFFFFu},  // 169.254.10.1/16
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t sender = static_cast<std::uint32_t>(data[0]) |
                               (static_cast<std::uint32_t>(data[1]) << 8) |
                               (static_cast<std::uint32_t>(data[2]) << 16) |
                               (static_cast<std::uint32_t>(data[3]) << 24);
  const std::uint8_t* datagram = data + 4;
  const std::size_t length = size - 4;
  std::string why;
  const auto entry = ilink::ReadListReply(datagram, length, sender, kAdapters, &why);
  if (!entry) {
    Check(!why.empty());
    return 0;
  }
  Check(length >= zu::kHeaderSize + zu::kDiscoverReplySize);
  Check(datagram[0] == 'Z' && datagram[1] == 'U');
  Check(datagram[10] == (zu::kDiscoverReplySize & 0xFF) && datagram[11] == (zu::kDiscoverReplySize >> 8));
  Check(datagram[zu::kHeaderSize] == zu::kDiscoverReply);
  Check(sender != 0 && sender != kAdapters[0].address && sender != kAdapters[1].address);
  Check(entry->senderAddress == sender);
  const std::uint32_t destination = static_cast<std::uint32_t>(datagram[2]) |
                                    (static_cast<std::uint32_t>(datagram[3]) << 8) |
                                    (static_cast<std::uint32_t>(datagram[4]) << 16) |
                                    (static_cast<std::uint32_t>(datagram[5]) << 24);
  Check(entry->adapter.address == destination);
  Check(entry->name.size() <= 63 && entry->hostName.size() <= 63 && entry->pairedHostName.size() <= 63);
  return 0;
}
