/*
 * Writes the instrument's name, host name and address into the shared settings key through the
 * platform settings backend, one value at a time. It stops at the first value that cannot be
 * written.
 */
#include "sim/registration.h"

#include "platform/settings_backend.h"

namespace ardo_sim {
namespace {

// Each byte becomes one UTF-16 unit with the same number, so ASCII text converts exactly and any
// other byte becomes the code point of its value.
std::u16string Widen(const std::string& text) {
  std::u16string out;
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool RegisterInstrument(const Identity& identity, std::uint32_t address, std::string* error) {
  const struct {
    const char* name;
    platform::SettingsValue value;
  } values[] = {
      {"strInstrumentName", platform::StringValue(Widen(identity.name))},
      {"strInstrumentHostName", platform::StringValue(Widen(identity.host_name))},
      {"dwInstrumentIPAddress", platform::DwordValue(address)},
  };
  for (const auto& v : values) {
    // Values already written before a failure are not undone here.
    if (!platform::SettingsKey::Write(kSettingsKey, v.name, v.value)) {
      *error = std::string("cannot write ") + v.name + " into " +
               platform::SettingsKey::FileFor(kSettingsKey).string();
      return false;
    }
  }
  return true;
}

}  // namespace ardo_sim
