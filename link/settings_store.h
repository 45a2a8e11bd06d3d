#pragma once
// The instrument's identity as remembered in the per-user settings shared with the
// instrument's other software (key "Software\Norvale\Ardo"). The link's fields get what
// the settings hold, or keep what they had when there is no key to read (a missing
// address reads as 0); what was found is also reported in words, for the messages of a
// connection that then fails.
#include <cstdint>
#include <optional>
#include <string>

#include "link/instrument_interface.h"

namespace ilink {

inline constexpr const char* kSettingsKeyPath = "Software\\Norvale\\Ardo";
inline constexpr const char* kInstrumentNameValue = "strInstrumentName";
inline constexpr const char* kInstrumentHostNameValue = "strInstrumentHostName";
inline constexpr const char* kInstrumentAddressValue = "dwInstrumentIPAddress";

// What a read found.
struct SettingsReport {
  std::string source;          // "the settings file /home/u/.config/Norvale/Ardo.reg" (or the registry key)
  std::string problem;         // why the key was not used, e.g. "does not exist"; empty when it was read
  bool addressStored = false;  // the key holds an address (a 32-bit number other than 0)
  std::string addressProblem;  // when it does not, e.g. "has dwInstrumentIPAddress as a string"
};

// "the settings file X is malformed at line 4 (not a registry line), so no instrument
// address is stored"; empty when an address is stored.
std::string DescribeMissingAddress(const SettingsReport& report);

// Fills instrumentName, instrumentHostName and instrumentAddress of the link.
SettingsReport ReadInstrumentSettings(CInstrumentInterface& link);

struct SettingsWrite {
  bool stored = false;
  std::string problem;  // why not, naming the file (or key) and the failed step
};

// Stores the address (host order) as dwInstrumentIPAddress; other values are kept.
SettingsWrite WriteInstrumentAddress(std::uint32_t address);

// The instrument name the settings hold, read alone (nothing else is read, nothing is
// written), for a connection to an address the user gave: nullopt when there is no key
// or no name stored as a plain string.
std::optional<std::string> ReadStoredInstrumentName();

// Both reads and the write trace their outcome (link/trace.h).

}  // namespace ilink
