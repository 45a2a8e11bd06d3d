#pragma once
// Which instrument a connection goes to. A front end that lets the user pick one (by name
// or by address) sets this on the TCP link before Connect; without it the link connects to
// the instrument of the shared settings, as the instrument's other software set it up.
#include <cstdint>
#include <string>

namespace ilink {

// Which instrument a connection goes to.
struct ConnectTarget {
  enum class Kind { kSettings, kByName, kAddress };
  Kind kind = Kind::kSettings;  // kSettings: the shared settings' instrument, as today
  std::string name;             // kByName: searched for and logged in with; kAddress: login name if not empty
  std::uint32_t address = 0;    // kAddress: the address, in the same byte order as InstrumentIdentity::address
};

}  // namespace ilink
