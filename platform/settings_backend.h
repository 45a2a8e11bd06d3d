#pragma once
// Typed values under a per-user key: the registry's current-user hive on Windows; outside
// Windows a text file in the registry's export format,
//   $XDG_CONFIG_HOME/<first>/<second>.reg   (~/.config when the variable is unset)
// for a key path "Software\<first>\<second>", so the same file can be imported into a
// registry. Values come back as the registry holds them: strings as UTF-16LE bytes with
// their terminator, numbers as their 4 or 8 bytes, so that the code reading them is the
// same on every platform.
//
// Writing keeps every other line of the file as it was, replaces the file atomically
// (temporary file and rename in the same folder, both put on disk) and holds an advisory
// lock over the read-modify-write, so other software never sees half a file and no value
// is lost when two processes write at once. A settings file that is a symbolic link is
// written through it: the link's target is replaced, in the target's own folder, so that
// software reading the target sees the change. (The registry follows its own links when
// a key is opened, so a linked key is written through on Windows as well.)
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class SettingsValueType {
  kString,          // REG_SZ          "text"
  kExpandString,    // REG_EXPAND_SZ   hex(2):
  kMultiString,     // REG_MULTI_SZ    hex(7):
  kDword,           // REG_DWORD       dword:  (little-endian 32-bit)
  kDwordBigEndian,  // REG_DWORD_BIG_ENDIAN hex(5):
  kBinary,          // REG_BINARY      hex:
  kQword,           // REG_QWORD       hex(b):
};

struct SettingsValue {
  SettingsValueType type = SettingsValueType::kBinary;
  std::vector<std::uint8_t> data;  // the raw bytes, as the registry stores them
};

// Helpers for building values.
SettingsValue StringValue(const std::u16string& text);  // adds the terminator
SettingsValue DwordValue(std::uint32_t number);

// What a read looked at and, when it found no key to use, why not, in words for people:
// "<source> <problem>", e.g. "the settings file /home/u/.config/Norvale/Ardo.reg" "is
// malformed at line 4 (not a registry line)".
struct SettingsReadReport {
  std::string source;   // the file (or registry key) that was read
  std::string problem;  // empty when the key was read
};

class SettingsKey {
 public:
  // Opens the key for reading; nothing when the key (or its file) does not exist or
  // cannot be read as a whole. A file that cannot be parsed counts as missing. *report,
  // when given, says which file was read and why it gave no key.
  static std::optional<SettingsKey> OpenForReading(const std::string& key_path,
                                                   SettingsReadReport* report = nullptr);
  // The file behind a key path outside Windows (for tests and messages).
  static std::filesystem::path FileFor(const std::string& key_path);

  // The value, or nothing when it is absent.
  std::optional<SettingsValue> Read(const std::string& name) const;

  // Creates the key if needed and sets one value; false on any failure, with *why (when
  // given) saying what failed in words for people, naming the file and the call.
  static bool Write(const std::string& key_path, const std::string& name, const SettingsValue& value,
                    std::string* why = nullptr);

 private:
  std::vector<std::pair<std::string, SettingsValue>> values_;
};

}  // namespace platform
