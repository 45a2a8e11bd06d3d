/*
 * Checks an IPv4 address in order against unspecified, limited broadcast, multicast and the subnet
 * broadcast, returning the first matching reason.
 */
#include "link/peer_address.h"

namespace ilink {

const char* UnusablePeerReason(std::uint32_t address, std::uint32_t localAddress,
                               std::uint32_t broadcastAddress) {
  if (address == 0) return "the unspecified address, which reaches this computer";
  if (address == 0xFFFFFFFFu) return "the limited broadcast address";
  if ((address >> 28) == 0xEu) return "a multicast address";
  if (broadcastAddress != 0 && address == broadcastAddress && broadcastAddress >= localAddress &&
      broadcastAddress - localAddress >= 2) {
    return "the broadcast address of the wired network";
  }
  return nullptr;
}

}  // namespace ilink
