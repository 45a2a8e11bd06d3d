#pragma once
// tressel-fetch's machine-readable output: JSON built with nlohmann-json, written one
// object per line. Names come from the network and may hold any bytes; the text written
// is always valid UTF-8 (bytes that are not are replaced by U+FFFD), and writing never
// throws.
#include <nlohmann/json.hpp>
#include <string>

#include "link/instrument_list.h"

namespace cli {

// One value as one line of JSON text (no line end), invalid UTF-8 replaced.
std::string JsonText(const nlohmann::json& value);

// A discovery-list entry:
//   {"name": ..., "host_name": ..., "address": "A.B.C.D", "paired_host": ... ("" when none),
//    "sender": "A.B.C.D", "adapter": {"description": ..., "address": "A.B.C.D"}}
nlohmann::json ListedInstrumentJson(const ilink::ListedInstrument& instrument);

}  // namespace cli
