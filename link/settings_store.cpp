#include "link/settings_store.h"

#include <optional>
#include <string>

#include "platform/byte_order.h"
#include "platform/settings_backend.h"

namespace ilink {

namespace {

constexpr const char* kNoName = "{none}";

// The name as the instrument's other software stores it, narrowed to single bytes: the
// low byte of each UTF-16 unit, ending before a unit whose low byte is 0 (the terminator,
// or a character such as U+0100), after kMaxNameLength characters, or at the end of the
// data. A value that is absent or not a plain string reads as kNoName. A string with no
// data at all gives the empty name, as an empty string does.
std::string NarrowName(const std::optional<platform::SettingsValue>& value) {
  if (!value || value->type != platform::SettingsValueType::kString) return kNoName;
  const std::vector<std::uint8_t>& data = value->data;
  std::string name;
  for (std::size_t i = 0; i + 1 < data.size() && name.size() < kMaxNameLength; i += 2) {
    if (data[i] == 0) break;
    name.push_back(static_cast<char>(data[i]));
  }
  return name;
}

// Only a little-endian 32-bit number of exactly four bytes is an address; a big-endian
// number, binary data, a 64-bit number or a string give 0.
std::uint32_t AddressOf(const std::optional<platform::SettingsValue>& value) {
  if (!value || value->type != platform::SettingsValueType::kDword || value->data.size() != 4) {
    return 0;
  }
  return platform::ReadLittleEndian32(value->data.data());
}

}  // namespace

void ReadInstrumentSettings(CInstrumentInterface& link) {
  const auto key = platform::SettingsKey::OpenForReading(kSettingsKeyPath);
  if (!key) return;  // no key: the link keeps what it has
  link.SetInstrumentName(NarrowName(key->Read(kInstrumentNameValue)).c_str());
  link.SetInstrumentHostName(NarrowName(key->Read(kInstrumentHostNameValue)).c_str());
  link.SetInstrumentAddress(AddressOf(key->Read(kInstrumentAddressValue)));
}

void WriteInstrumentAddress(std::uint32_t address) {
  // A failure only costs the next start a search by name; nobody is told.
  static_cast<void>(platform::SettingsKey::Write(kSettingsKeyPath, kInstrumentAddressValue,
                                                 platform::DwordValue(address)));
}

}  // namespace ilink
