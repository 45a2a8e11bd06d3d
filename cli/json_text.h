#pragma once
// tressel-fetch's machine-readable output: JSON built with nlohmann-json, written one
// object per line. Names come from the network and may hold any bytes; the text written
// is always valid UTF-8 (bytes that are not are replaced by U+FFFD), and writing never
// throws.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "link/instrument_list.h"

namespace cli {

// One value as one line of JSON text (no line end), invalid UTF-8 replaced.
std::string JsonText(const nlohmann::json& value);

// What is not known is null in every object, never a stand-in value:
// a host name that is empty (the instrument gave none) or not held;
nlohmann::json HostNameJson(const std::optional<std::string>& name);
// an address of 0, which names no instrument or adapter ("A.B.C.D" otherwise).
nlohmann::json AddressJson(std::uint32_t address);

// A discovery-list entry:
//   {"name": ..., "host_name": ... (null when none), "address": "A.B.C.D" (null when 0),
//    "paired_host": ... (null when none), "sender": "A.B.C.D",
//    "adapter": {"description": ..., "address": "A.B.C.D"}}
nlohmann::json ListedInstrumentJson(const ilink::ListedInstrument& instrument);

}  // namespace cli
