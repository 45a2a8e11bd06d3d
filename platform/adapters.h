#pragma once
// The host's network adapters, reduced to the four facts the wired-adapter scan needs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Interface type numbers as the adapter enumeration reports them.
inline constexpr std::uint32_t kAdapterTypeEthernet = 6;
inline constexpr std::uint32_t kAdapterTypeOther = 1;
inline constexpr std::uint32_t kAdapterTypeLoopback = 24;
inline constexpr std::uint32_t kAdapterTypeWireless = 71;

struct AdapterRecord {
  std::uint32_t type = kAdapterTypeOther;
  std::string description;  // a wireless interface's description contains "wireless"
  std::string address;      // first IPv4 address, dotted text; "0.0.0.0" when none
  std::string mask;         // its mask, dotted text
};

// The system's adapters in the system's order; nothing when the list cannot be had.
std::optional<std::vector<AdapterRecord>> ListAdapters();

}  // namespace platform
