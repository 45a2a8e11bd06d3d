#pragma once
// What the settings store holds, read the way the instrument's other software reads it.
#include <cstdint>
#include <optional>

#include "link/settings_store.h"
#include "platform/byte_order.h"
#include "platform/settings_backend.h"

namespace testsettings {

// dwInstrumentIPAddress as a host-order address, or nothing when it is absent or not
// four bytes.
inline std::optional<std::uint32_t> StoredInstrumentAddress() {
  const auto key = platform::SettingsKey::OpenForReading(ilink::kSettingsKeyPath);
  if (!key) return std::nullopt;
  const auto value = key->Read(ilink::kInstrumentAddressValue);
  if (!value || value->data.size() != 4) return std::nullopt;
  return platform::ReadLittleEndian32(value->data.data());
}

}  // namespace testsettings
