#include "link/settings_store.h"

#include <optional>
#include <string>

#include "link/trace.h"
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

// The kind of a value that is stored where a 32-bit number belongs, for messages.
std::string KindOf(const platform::SettingsValue& value) {
  switch (value.type) {
    case platform::SettingsValueType::kString:
      return "a string";
    case platform::SettingsValueType::kExpandString:
      return "an expandable string";
    case platform::SettingsValueType::kMultiString:
      return "a multi-string";
    case platform::SettingsValueType::kDword:
      return "a number of " + std::to_string(value.data.size()) + " bytes";
    case platform::SettingsValueType::kDwordBigEndian:
      return "a big-endian number";
    case platform::SettingsValueType::kBinary:
      return "binary data";
    case platform::SettingsValueType::kQword:
      return "a 64-bit number";
  }
  return "another type";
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

std::string DescribeMissingAddress(const SettingsReport& report) {
  if (report.addressStored) return "";
  const std::string& why = report.problem.empty() ? report.addressProblem : report.problem;
  return report.source + " " + why + ", so no instrument address is stored";
}

SettingsReport ReadInstrumentSettings(CInstrumentInterface& link) {
  platform::SettingsReadReport read;
  const auto key = platform::SettingsKey::OpenForReading(kSettingsKeyPath, &read);
  SettingsReport report{read.source, read.problem, false, ""};
  if (!key) {
    TraceWith([&] { return "settings: " + report.source + " " + report.problem + ", nothing read"; });
    return report;  // no key: the link keeps what it has
  }
  link.SetInstrumentName(NarrowName(key->Read(kInstrumentNameValue)).c_str());
  link.SetInstrumentHostName(NarrowName(key->Read(kInstrumentHostNameValue)).c_str());
  const auto value = key->Read(kInstrumentAddressValue);
  const std::uint32_t address = AddressOf(value);
  link.SetInstrumentAddress(address);
  report.addressStored = address != 0;
  if (!value) {
    report.addressProblem = std::string("has no ") + kInstrumentAddressValue;
  } else if (address == 0 && value->type == platform::SettingsValueType::kDword && value->data.size() == 4) {
    report.addressProblem = std::string("has ") + kInstrumentAddressValue + " 0";
  } else if (address == 0) {
    report.addressProblem = std::string("has ") + kInstrumentAddressValue + " as " + KindOf(*value) +
                            ", not as a 32-bit number";
  }
  TraceWith([&] {
    const char* name = link.instrumentName();
    std::string line = "settings: read " + report.source + ": name \"" + (name != nullptr ? name : "") +
                       "\", address " + DottedText(address);
    if (!report.addressStored) line += " (" + report.addressProblem + ")";
    return line;
  });
  return report;
}

SettingsWrite WriteInstrumentAddress(std::uint32_t address) {
  SettingsWrite write;
  write.stored = platform::SettingsKey::Write(kSettingsKeyPath, kInstrumentAddressValue,
                                              platform::DwordValue(address), &write.problem);
  TraceWith([&] {
    if (write.stored)
      return "settings: stored " + std::string(kInstrumentAddressValue) + " " + DottedText(address);
    return "settings: could not store " + std::string(kInstrumentAddressValue) + " " + DottedText(address) +
           ": " + write.problem;
  });
  return write;
}

std::optional<std::string> ReadStoredInstrumentName() {
  platform::SettingsReadReport read;
  const auto key = platform::SettingsKey::OpenForReading(kSettingsKeyPath, &read);
  std::optional<std::string> name;
  if (key) {
    const auto value = key->Read(kInstrumentNameValue);
    if (value && value->type == platform::SettingsValueType::kString) name = NarrowName(value);
  }
  TraceWith([&] {
    if (!key) return "settings: " + read.source + " " + read.problem + ", no instrument name read";
    if (!name) return "settings: read " + read.source + ": no instrument name stored";
    return "settings: read " + read.source + ": name \"" + *name + "\" (the name alone)";
  });
  return name;
}

}  // namespace ilink
