#include "platform/settings_backend.h"

#include <windows.h>

#include <string>
#include <utility>

#include "platform/win32/win32_text.h"

// The real registry, under HKEY_CURRENT_USER. Values travel as the registry stores them
// (type and raw bytes), so the code above reads them exactly as it reads the settings
// file elsewhere. The registry itself keeps concurrent writers apart and makes each value
// change whole, so no lock or temporary file is needed here.
namespace platform {
namespace {

// A settings key holds a handful of values; a key far beyond these bounds is not the
// instrument's, and is read as if it were missing rather than held in memory whole.
constexpr DWORD kMaxValues = 4096;
constexpr DWORD kMaxDataBytes = 1u << 20;
// Another program may change the key while it is read; a value that grew in between
// makes the read start over, a bounded number of times.
constexpr int kReadAttempts = 4;

class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::optional<SettingsValueType> TypeOf(DWORD type) {
  switch (type) {
    case REG_SZ:
      return SettingsValueType::kString;
    case REG_EXPAND_SZ:
      return SettingsValueType::kExpandString;
    case REG_MULTI_SZ:
      return SettingsValueType::kMultiString;
    case REG_DWORD:
      return SettingsValueType::kDword;
    case REG_DWORD_BIG_ENDIAN:
      return SettingsValueType::kDwordBigEndian;
    case REG_BINARY:
      return SettingsValueType::kBinary;
    case REG_QWORD:
      return SettingsValueType::kQword;
    default:
      return std::nullopt;  // links, resource lists, REG_NONE: not settings we know
  }
}

DWORD RegistryType(SettingsValueType type) {
  switch (type) {
    case SettingsValueType::kString:
      return REG_SZ;
    case SettingsValueType::kExpandString:
      return REG_EXPAND_SZ;
    case SettingsValueType::kMultiString:
      return REG_MULTI_SZ;
    case SettingsValueType::kDword:
      return REG_DWORD;
    case SettingsValueType::kDwordBigEndian:
      return REG_DWORD_BIG_ENDIAN;
    case SettingsValueType::kBinary:
      return REG_BINARY;
    case SettingsValueType::kQword:
      return REG_QWORD;
  }
  return REG_BINARY;
}

// A key path relative to the current user's hive, e.g. "Software\Norvale\Ardo".
bool KeyPath(const std::string& key_path, std::wstring* wide) {
  if (key_path.empty() || key_path.front() == '\\') return false;
  return win32::Widen(key_path, wide);
}

enum class Snapshot { kRead, kChanged, kFailed };

// Every value of the key, in the registry's order, as one consistent reading.
Snapshot ReadAll(HKEY key, std::vector<std::pair<std::string, SettingsValue>>* values) {
  values->clear();
  DWORD count = 0;
  DWORD longest_name = 0;  // in characters, without the terminator
  DWORD longest_data = 0;  // in bytes
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest_name,
                       &longest_data, nullptr, nullptr) != ERROR_SUCCESS) {
    return Snapshot::kFailed;
  }
  if (count > kMaxValues || longest_data > kMaxDataBytes) return Snapshot::kFailed;
  std::wstring name(static_cast<std::size_t>(longest_name) + 1, L'\0');
  std::vector<std::uint8_t> data(longest_data > 0 ? longest_data : 1);
  std::size_t total = 0;
  for (DWORD index = 0; index < count; ++index) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_length = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    const LSTATUS status = RegEnumValueW(key, index, name.data(), &name_length, nullptr, &type, data.data(),
                                         &data_length);
    if (status == ERROR_NO_MORE_ITEMS) break;  // a value went away meanwhile
    if (status == ERROR_MORE_DATA) return Snapshot::kChanged;
    if (status != ERROR_SUCCESS) return Snapshot::kFailed;
    total += data_length;
    if (total > kMaxDataBytes) return Snapshot::kFailed;
    const std::optional<SettingsValueType> known = TypeOf(type);
    if (!known) continue;
    std::string utf8;
    if (!win32::Narrow(std::wstring_view(name.data(), name_length), &utf8)) continue;
    SettingsValue value;
    value.type = *known;
    value.data.assign(data.begin(), data.begin() + data_length);
    values->emplace_back(std::move(utf8), std::move(value));
  }
  return Snapshot::kRead;
}

// Value names compare as the registry compares them: ignoring case.
bool SameName(const std::string& a, const std::string& b) {
  std::wstring wide_a;
  std::wstring wide_b;
  if (!win32::Widen(a, &wide_a) || !win32::Widen(b, &wide_b)) return false;
  if (wide_a.size() != wide_b.size()) return false;
  if (wide_a.empty()) return true;
  return CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                              static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::filesystem::path SettingsKey::FileFor(const std::string& /*key_path*/) {
  return {};  // the registry, not a file
}

std::optional<SettingsKey> SettingsKey::OpenForReading(const std::string& key_path,
                                                       SettingsReadReport* report) {
  SettingsReadReport ignored;
  SettingsReadReport& said = report != nullptr ? *report : ignored;
  said = SettingsReadReport{"the registry key HKEY_CURRENT_USER\\" + key_path, ""};
  std::wstring path;
  if (!KeyPath(key_path, &path)) {
    said.problem = "is not a key path";
    return std::nullopt;
  }
  OpenKey key;
  const LSTATUS opened_key = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, key.out());
  if (opened_key != ERROR_SUCCESS) {
    said.problem = opened_key == ERROR_FILE_NOT_FOUND
                       ? "does not exist"
                       : "cannot be read (" +
                             win32::CallFailed("RegOpenKeyExW", static_cast<DWORD>(opened_key)) + ")";
    return std::nullopt;
  }
  SettingsKey opened;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const Snapshot snapshot = ReadAll(key.get(), &opened.values_);
    if (snapshot == Snapshot::kRead) return opened;
    if (snapshot == Snapshot::kFailed) break;
  }
  said.problem = "cannot be read whole (too large, or changing while it was read)";
  return std::nullopt;
}

std::optional<SettingsValue> SettingsKey::Read(const std::string& name) const {
  for (const auto& [stored, value] : values_) {
    if (SameName(stored, name)) return value;
  }
  return std::nullopt;
}

bool SettingsKey::Write(const std::string& key_path, const std::string& name, const SettingsValue& value,
                        std::string* why) {
  std::string ignored;
  std::string& said = why != nullptr ? *why : ignored;
  said.clear();
  const std::string where = "the registry key HKEY_CURRENT_USER\\" + key_path;
  std::wstring path;
  std::wstring wide_name;
  if (!KeyPath(key_path, &path) || !win32::Widen(name, &wide_name)) {
    said = where + ": the key path or the value name is not valid text";
    return false;
  }
  if (value.data.size() > kMaxDataBytes) {
    said = where + ": the value is larger than 1 MiB";
    return false;
  }
  // A key that is a registry link is opened at its target (REG_OPTION_OPEN_LINK is not
  // given), so the value lands where other software reads it.
  OpenKey key;
  const LSTATUS created = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_READ | KEY_WRITE, nullptr, key.out(), nullptr);
  if (created != ERROR_SUCCESS) {
    said = "cannot open " + where + " (" + win32::CallFailed("RegCreateKeyExW", static_cast<DWORD>(created)) +
           ")";
    return false;
  }
  static const BYTE kNoData = 0;
  const BYTE* data = value.data.empty() ? &kNoData : value.data.data();
  const LSTATUS set = RegSetValueExW(key.get(), wide_name.c_str(), 0, RegistryType(value.type), data,
                                     static_cast<DWORD>(value.data.size()));
  if (set != ERROR_SUCCESS) {
    said = "cannot write " + name + " in " + where + " (" +
           win32::CallFailed("RegSetValueExW", static_cast<DWORD>(set)) + ")";
    return false;
  }
  return true;
}

}  // namespace platform
