#pragma once
// What the instrument's other software does on this computer: it writes the instrument's
// name, host name and address into the shared settings key.
#include <cstdint>
#include <string>

#include "sim/config.h"

namespace ardo_sim {

inline constexpr const char* kSettingsKey = "Software\\Norvale\\Ardo";

// Writes strInstrumentName, strInstrumentHostName (REG_SZ) and dwInstrumentIPAddress
// (REG_DWORD, host order). False with a reason when a value cannot be written.
bool RegisterInstrument(const Identity& identity, std::uint32_t address, std::string* error);

}  // namespace ardo_sim
