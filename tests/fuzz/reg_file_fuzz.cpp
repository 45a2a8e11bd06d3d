// The settings file's parser and editor over arbitrary text. The first bytes of the input
// choose a value (type, data), the key and the value name to set; the rest is the file.
// Checks, besides memory safety:
// - the editor accepts exactly the texts that the parser accepts;
// - what the editor writes parses again, holds the new value with its exact type and
//   bytes, keeps the encoding, and leaves every other value of every key as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reg_file.h"

namespace {

using platform::RegDocument;
using platform::SettingsValue;
using platform::SettingsValueType;

constexpr std::string_view kArdo = "HKEY_CURRENT_USER\\Software\\Norvale\\Ardo";

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Printable ASCII only, so that the chosen key and name are surely writable.
bool Printable(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

using Flat = std::map<std::string, std::map<std::string, SettingsValue>>;

Flat Flatten(const RegDocument& document) {
  Flat flat;
  for (const auto& key : document.keys) {
    auto& values = flat[Fold(key.path)];
    for (const auto& value : key.values) values[Fold(value.name)] = value.value;
  }
  return flat;
}

bool Same(const SettingsValue& a, const SettingsValue& b) { return a.type == b.type && a.data == b.data; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    static_cast<void>(platform::ParseRegText(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
  }
  // data[0]: type; data[1]: key and name choice; data[2]: value length; then the value
  // bytes; the rest is the file.
  SettingsValue value;
  value.type = static_cast<SettingsValueType>(data[0] % 7);
  const std::uint8_t choice = data[1];
  const std::size_t length = std::min<std::size_t>(data[2] % 160u, size - 3);
  value.data.assign(data + 3, data + 3 + length);
  const std::string_view text(reinterpret_cast<const char*>(data + 3 + length), size - 3 - length);

  const auto document = platform::ParseRegText(text);

  std::string key = std::string(kArdo);
  std::string name = (choice & 0x80u) ? "dwInstrumentIPAddress" : "";
  if (document && !document->keys.empty() && (choice & 0x01u)) {
    const auto& chosen = document->keys[(choice >> 1) % document->keys.size()];
    if (Printable(chosen.path) && !chosen.path.empty() && chosen.path[0] != '-') {
      key = chosen.path;
      if (!chosen.values.empty() && (choice & 0x40u)) {
        const auto& existing = chosen.values[(choice >> 2) % chosen.values.size()];
        if (Printable(existing.name)) name = existing.name;
      }
    }
  }

  const auto updated = platform::UpdateRegText(text, key, name, value);
  Check(updated.has_value() == document.has_value());
  if (!updated) return 0;

  const auto after = platform::ParseRegText(*updated);
  Check(after.has_value());
  Check(after->encoding == document->encoding);
  Flat expected = Flatten(*document);
  expected[Fold(key)][Fold(name)] = value;
  const Flat got = Flatten(*after);
  Check(got.size() == expected.size());
  for (const auto& [path, values] : expected) {
    const auto found = got.find(path);
    Check(found != got.end());
    Check(found->second.size() == values.size());
    for (const auto& [value_name, stored] : values) {
      const auto match = found->second.find(value_name);
      Check(match != found->second.end());
      Check(Same(match->second, stored));
    }
  }
  // Setting the same value again changes nothing.
  Check(platform::UpdateRegText(*updated, key, name, value) == updated);
  return 0;
}
