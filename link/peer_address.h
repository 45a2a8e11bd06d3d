#pragma once
// Which IPv4 addresses a connection to the instrument may go to. Some addresses name no
// single computer, and one reaches this computer itself: a connect to 0.0.0.0 goes to a
// local process on Linux, so a settings file without an address (which reads as 0), or a
// discovery or search reply that carries 0.0.0.0, would hand the login, and then the
// archive, to whatever listens here. The connection is never tried towards these; such a
// poll counts as a failed one, so that the search by name decides, as for an instrument
// that does not answer. The loopback network (127.0.0.0/8) stays allowed: a simulator on
// this computer is a deliberate set-up (the demo and the benchmark use it).
#include <cstdint>

namespace ilink {

// Why the address cannot be an instrument's, as a phrase for messages ("a multicast
// address"), or nullptr when it can be. Refused: 0.0.0.0, the limited broadcast
// 255.255.255.255, the multicast block 224.0.0.0/4, and the broadcast address of the
// chosen wired adapter's subnet. That last one is known only from the adapter's address
// and broadcast address (0 when there is no adapter); it is refused only when the two lie
// at least two apart, which a /31 or /32 subnet, whose "broadcast" is an ordinary host,
// never does.
const char* UnusablePeerReason(std::uint32_t address, std::uint32_t localAddress,
                               std::uint32_t broadcastAddress);

}  // namespace ilink
