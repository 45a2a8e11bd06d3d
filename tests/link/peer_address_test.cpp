/*
 * Checks UnusablePeerReason, which takes a candidate peer address together with the wired
 * adapter's local and broadcast addresses. It returns a null pointer when the address may be used,
 * and otherwise a fixed text saying why not. One table test walks each refused class and the near
 * misses around it. A second test pins the exact wording of the texts.
 */
#include "link/peer_address.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "link/wire/dotted_address.h"

namespace {

// Ipv4Address puts the first component in the most significant byte, so Ip(198, 51, 100, 2) is
// 0xC6336402.
constexpr auto Ip = ilink::Ipv4Address;

TEST(UnusablePeerReason, RefusesAddressesThatNameNoSingleInstrument) {
  struct Case {
    const char* what;
    std::uint32_t address;
    std::uint32_t local;
    std::uint32_t broadcast;
    // True when a reason is expected. The /31 and /32 entries show that an address equal to the
    // adapter's broadcast is not refused for that alone.
    bool refused;
  } const cases[] = {
      {"0.0.0.0", 0, Ip(198, 51, 100, 1), Ip(198, 51, 100, 255), true},
      {"0.0.0.0 without a wired adapter", 0, 0, 0, true},
      {"limited broadcast", Ip(255, 255, 255, 255), Ip(198, 51, 100, 1), Ip(198, 51, 100, 255), true},
      {"multicast, first", Ip(224, 0, 0, 0), 0, 0, true},
      {"multicast, all hosts", Ip(224, 0, 0, 1), 0, 0, true},
      {"multicast, last", Ip(239, 255, 255, 255), 0, 0, true},
      {"the wired subnet's broadcast", Ip(198, 51, 100, 255), Ip(198, 51, 100, 1), Ip(198, 51, 100, 255), true},
      {"a direct cable's broadcast", Ip(169, 254, 255, 255), Ip(169, 254, 10, 1), Ip(169, 254, 255, 255), true},
      {"an instrument on the network", Ip(198, 51, 100, 2), Ip(198, 51, 100, 1), Ip(198, 51, 100, 255), false},
      {"an instrument on a direct cable", Ip(169, 254, 10, 2), Ip(169, 254, 10, 1), Ip(169, 254, 255, 255),
       false},
      {"loopback: a simulator here", Ip(127, 0, 0, 1), Ip(198, 51, 100, 1), Ip(198, 51, 100, 255), false},
      {"loopback, elsewhere in 127/8", Ip(127, 1, 2, 3), 0, 0, false},
      {"just below multicast", Ip(223, 255, 255, 255), 0, 0, false},
      {"just above multicast", Ip(240, 0, 0, 1), 0, 0, false},
      {"another subnet's broadcast", Ip(10, 0, 0, 255), Ip(198, 51, 100, 1), Ip(198, 51, 100, 255), false},
      // A /31 link has two hosts and no broadcast: the adapter's "broadcast" is the peer.
      {"a /31 peer", Ip(198, 51, 100, 5), Ip(198, 51, 100, 4), Ip(198, 51, 100, 5), false},
      // A /32 adapter's "broadcast" is its own address.
      {"a /32 adapter's own address", Ip(198, 51, 100, 4), Ip(198, 51, 100, 4), Ip(198, 51, 100, 4), false},
  };
  for (const Case& c : cases) {
    const char* reason = ilink::UnusablePeerReason(c.address, c.local, c.broadcast);
    // On a mismatch the label and the returned reason, or "allowed", are printed, so the wrongly
    // judged address is named in the output.
    EXPECT_EQ(reason != nullptr, c.refused) << c.what << ": " << (reason != nullptr ? reason : "allowed");
  }
}

TEST(UnusablePeerReason, NamesWhatIsWrongWithTheAddress) {
  EXPECT_STREQ(ilink::UnusablePeerReason(0, 0, 0), "the unspecified address, which reaches this computer");
  EXPECT_STREQ(ilink::UnusablePeerReason(0xFFFFFFFFu, 0, 0), "the limited broadcast address");
  EXPECT_STREQ(ilink::UnusablePeerReason(Ip(224, 0, 0, 251), 0, 0), "a multicast address");
  EXPECT_STREQ(ilink::UnusablePeerReason(Ip(198, 51, 100, 255), Ip(198, 51, 100, 1), Ip(198, 51, 100, 255)),
               "the broadcast address of the wired network");
}

}  // namespace
