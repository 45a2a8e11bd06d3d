/*
 * Builds values in the registry's stored form: strings as UTF-16LE code units plus a two-byte zero
 * terminator, numbers as four little-endian bytes.
 */
#include "platform/settings_backend.h"

#include "platform/byte_order.h"

namespace platform {

SettingsValue StringValue(const std::u16string& text) {
  SettingsValue value;
  value.type = SettingsValueType::kString;
  value.data.reserve(text.size() * 2 + 2);
  for (const char16_t c : text) {
    // Low byte first, so "AB" becomes 41 00 42 00, then 00 00.
    value.data.push_back(static_cast<std::uint8_t>(c & 0xFFu));
    value.data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  value.data.push_back(0);  // the terminator, as the registry stores it
  value.data.push_back(0);
  return value;
}

SettingsValue DwordValue(std::uint32_t number) {
  SettingsValue value;
  value.type = SettingsValueType::kDword;
  value.data.resize(4);
  WriteLittleEndian32(number, value.data.data());
  return value;
}

}  // namespace platform
