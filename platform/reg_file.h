#pragma once
// The registry's export text ("Windows Registry Editor Version 5.00"), read and edited
// as pure functions over the file's bytes, so that the settings file outside Windows is
// the same file that a registry can import.
//
// Reading is strict: the file is understood as a whole or not at all. A line that is
// none of blank, comment, key header or well-formed value line, a value line outside a
// key, an encoding error, or a hex list cut off after its trailing backslash makes the
// whole text unreadable (nullopt). A half-understood file shared with other software is
// more likely damaged than meaningful, and the caller treats an unreadable file exactly
// like a missing key, which every user of the settings already handles.
//
// What is accepted:
// - UTF-8 with or without a byte-order mark, or UTF-16LE with its byte-order mark; line
//   ends LF or CR LF. The first line must be the version 5 header; "REGEDIT4" (ANSI text
//   with single-byte hex(2)/hex(7) strings) is not read.
// - [key path] and [-key path] (deletes that key and every key below it); key paths and
//   value names match without regard to ASCII letter case, as the registry compares them.
// - "name"=... or @=... (the unnamed value, name ""), with the escapes \\ and \" in
//   quoted text (no others); "text", dword:1-8 hex digits, hex:, hex(N): with N in hex, and "=-"
//   (deletes the value). hex(1) reads as a string, hex(3) as binary, hex(4) as a
//   little-endian number; other hex(N) types are well-formed but not representable and
//   read as absent. Hex lists continue over lines ending in a backslash.
// - A later line for the same key or value wins, as when the file is imported.
//
// Editing (UpdateRegText) keeps every byte of every other line, including comments,
// order, line ends and the byte-order mark, and writes the new line(s) in the file's own
// encoding and line-end style.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_backend.h"

namespace platform {

enum class RegEncoding { kUtf8, kUtf8WithBom, kUtf16LeWithBom };

inline constexpr std::string_view kRegHeader = "Windows Registry Editor Version 5.00";

struct RegValue {
  std::string name;  // UTF-8; "" for the unnamed value
  SettingsValue value;
};

struct RegKey {
  std::string path;  // UTF-8, as first spelt in the file, e.g. "HKEY_CURRENT_USER\Software\X"
  std::vector<RegValue> values;
};

struct RegDocument {
  RegEncoding encoding = RegEncoding::kUtf8;
  std::vector<RegKey> keys;  // the state after every line has been applied in order
};

// Where a text stops being readable, for messages: the line (counted from 1 as an editor
// counts them; 0 when the fault is the whole text's, such as an odd length of UTF-16) and
// what is wrong there, in a few words.
struct RegTextError {
  std::size_t line = 0;
  std::string what;
};

// The document, or nullopt when the text is not readable as a whole (see above), with
// the first fault in *error when given. An empty text, or one that holds nothing but
// blank lines, is an empty document.
std::optional<RegDocument> ParseRegText(std::string_view bytes, RegTextError* error = nullptr);

// Key and value names compare as the registry compares them here: ASCII letters in either
// case are the same, every other byte only itself.
bool SameAsciiIgnoringCase(std::string_view a, std::string_view b);

// The key with this path (ASCII case-insensitive), or nullptr.
const RegKey* FindRegKey(const RegDocument& document, std::string_view key_path);
// The value with this name in the key (ASCII case-insensitive), or nullptr.
const RegValue* FindRegValue(const RegKey& key, std::string_view name);

// The text with one value set in one key: the value's line (with its continuation lines)
// replaced where it is in force, or appended to the key's last block, or a new key block
// appended at the end (with the header when the text is empty). Strings whose data is
// exactly UTF-16 text plus its terminator, with no line break or NUL inside, are written
// as "text"; 4-byte numbers as dword:%08x; everything else as its hex form, folded like
// the export. nullopt when the text is unreadable, or the key path or name is not valid
// UTF-8 without line breaks and NUL (or the key path is empty or starts with '-').
std::optional<std::string> UpdateRegText(std::string_view bytes, std::string_view key_path,
                                         std::string_view name, const SettingsValue& value);

}  // namespace platform
