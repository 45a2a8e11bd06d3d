#pragma once
// The instrument's identity as remembered in the per-user settings shared with the
// instrument's other software (key "Software\Norvale\Ardo"). Failures are never reported:
// a missing key leaves the link as it was, a missing address reads as 0.
#include <cstdint>

#include "link/instrument_interface.h"

namespace ilink {

inline constexpr const char* kSettingsKeyPath = "Software\\Norvale\\Ardo";
inline constexpr const char* kInstrumentNameValue = "strInstrumentName";
inline constexpr const char* kInstrumentHostNameValue = "strInstrumentHostName";
inline constexpr const char* kInstrumentAddressValue = "dwInstrumentIPAddress";

// Fills instrumentName, instrumentHostName and instrumentAddress of the link.
void ReadInstrumentSettings(CInstrumentInterface& link);

// Stores the address (host order) as dwInstrumentIPAddress; other values are kept.
void WriteInstrumentAddress(std::uint32_t address);

}  // namespace ilink
