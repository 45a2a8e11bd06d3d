#pragma once
// The instrument's side of the three discovery exchanges, as a pure function from one
// received datagram to the reply datagram (if any), so that every answer can be checked
// byte for byte without a socket.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/wire/zu_codec.h"
#include "sim/faults.h"
#include "sim/config.h"

namespace ardo_sim {

struct DiscoveryConfig {
  Identity identity;
  std::uint32_t address = 0;  // reported in replies and written as their source
  bool probe_ignores_host = false;
  // Destinations taken as meant for this instrument: its addresses and the broadcasts.
  std::vector<std::uint32_t> accepted_destinations;
};

enum class DiscoveryKind { kIgnored, kDiscover, kLocate, kProbe };

struct DiscoveryAnswer {
  DiscoveryKind kind = DiscoveryKind::kIgnored;
  std::string why;             // for an ignored datagram, for the trace
  std::string requested_name;  // LocateByName and Probe
  std::string requested_host;
  std::uint8_t status = 0;  // LocateByName and Probe
  std::size_t length = 0;   // 0: send nothing
  std::array<std::uint8_t, ilink::zu::kMaxDatagram> datagram{};
};

// The destinations an instrument at `address` with these adapters answers to: its own
// address, each adapter's address and directed broadcast, and 255.255.255.255.
std::vector<std::uint32_t> AcceptedDestinations(std::uint32_t address,
                                                const std::vector<std::uint32_t>& adapter_addresses,
                                                const std::vector<std::uint32_t>& adapter_masks);

DiscoveryAnswer AnswerDatagram(const DiscoveryConfig& config, const Faults& faults, const std::uint8_t* data,
                               std::size_t length);

}  // namespace ardo_sim
