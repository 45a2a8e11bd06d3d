/*
 * Reads and edits registry export text. Parse picks the encoding from the byte-order mark, splits
 * the bytes into UTF-16 physical lines that keep their byte offsets, and sorts them into logical
 * lines: blank lines, comments, keys, key deletions and value lines. BuildDocument replays those
 * lines in order, applying redefinitions and deletions, to build the final RegDocument.
 * UpdateRegText parses again and splices one value into the original bytes, leaving every other
 * byte as it was. It replaces the last mention of the value that is in force, otherwise appends
 * after the key's last block, otherwise adds a new block. Names compare case-insensitively for
 * ASCII letters only.
 */
#include "platform/reg_file.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>

#include "platform/byte_order.h"
#include "platform/utf_text.h"

namespace platform {

namespace {

// The file is decoded into UTF-16 code units, the registry's own text form, so that
// string data comes out as the registry stores it and UTF-8 and UTF-16 files share one
// parser.
using Text = std::u16string;

constexpr std::size_t kFoldWidth = 80;  // the export keeps hex lines within 80 columns

// begin and end are byte offsets into the original input, which lets UpdateRegText copy untouched
// stretches around an edited line.
struct PhysicalLine {
  std::size_t begin = 0;    // offset of the line's first byte
  std::size_t end = 0;      // offset past its line end (or past its last byte)
  bool terminated = false;  // ended by LF
  bool crlf = false;        // ended by CR LF
  Text text;                // without the line end
};

enum class LineKind { kBlank, kComment, kKey, kDeleteKey, kValue, kDeleteValue, kOpaqueValue };

// One logical line can span several physical lines when a hex list continues after a trailing
// backslash.
struct LogicalLine {
  LineKind kind = LineKind::kBlank;
  std::size_t first = 0;  // physical lines [first, last]
  std::size_t last = 0;
  Text path;  // kKey, kDeleteKey
  Text name;  // the value kinds
  SettingsValue value;
};

struct ParsedText {
  RegEncoding encoding = RegEncoding::kUtf8;
  // Used to keep the byte-order mark when a document with no header is rewritten.
  std::size_t content_begin = 0;  // past the byte-order mark
  bool has_header = false;        // false: nothing but blank lines
  std::vector<PhysicalLine> lines;
  std::vector<LogicalLine> logical;  // the lines after the header
};

// ---- encodings --------------------------------------------------------------------

using utf::DecodeUtf8;
using utf::IsHighSurrogate;
using utf::IsLowSurrogate;

std::uint8_t Byte(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

std::string ToUtf8Name(const Text& text) {
  std::string out;
  // A lone surrogate is kept in its own form, so that names stay distinct.
  utf::EncodeUtf8(text, out, utf::LoneSurrogates::kKeep);
  return out;
}

// UTF-16 output is written little-endian, with no mark. UTF-8 output refuses lone surrogates and
// returns false, and UpdateRegText then gives up.
bool EncodeLine(const Text& text, RegEncoding encoding, std::string& out) {
  if (encoding != RegEncoding::kUtf16LeWithBom) {
    return utf::EncodeUtf8(text, out, utf::LoneSurrogates::kRefuse);
  }
  for (const char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFFu));
    out.push_back(static_cast<char>(c >> 8));
  }
  return true;
}

// Widens each byte to one code unit, which is correct only for ASCII text such as the header and
// line ends.
Text Ascii(std::string_view text) {
  Text out;
  for (const char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

// ---- lines ------------------------------------------------------------------------

bool SplitUtf8(std::string_view bytes, std::size_t begin, std::vector<PhysicalLine>& lines) {
  std::size_t start = begin;
  while (start < bytes.size()) {
    PhysicalLine line;
    line.begin = start;
    const std::size_t newline = bytes.find('\n', start);
    std::size_t content_end = newline == std::string_view::npos ? bytes.size() : newline;
    line.end = newline == std::string_view::npos ? bytes.size() : newline + 1;
    line.terminated = newline != std::string_view::npos;
    // A CR is stripped only when it comes just before the LF. Any other CR stays in the text,
    // where IsSpace treats it as a space.
    if (line.terminated && content_end > start && bytes[content_end - 1] == '\r') {
      line.crlf = true;
      --content_end;
    }
    // Failing to decode rejects the whole text. The lines kept so far tell Parse which line was
    // bad.
    if (!DecodeUtf8(bytes.substr(start, content_end - start), line.text)) return false;
    start = line.end;
    lines.push_back(std::move(line));
  }
  return true;
}

bool SplitUtf16(std::string_view bytes, std::size_t begin, std::vector<PhysicalLine>& lines) {
  // An odd byte count is refused before splitting, and Parse tells this case apart from a NUL
  // character by checking the size again.
  if ((bytes.size() - begin) % 2 != 0) return false;
  PhysicalLine line;
  line.begin = begin;
  for (std::size_t i = begin; i < bytes.size(); i += 2) {
    const auto c = static_cast<char16_t>(
        ReadLittleEndian16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + i));
    // On a NUL unit the lines already pushed are the complete ones, so their count is the index of
    // the bad line.
    if (c == 0) return false;
    if (c != u'\n') {
      line.text.push_back(c);
      continue;
    }
    line.end = i + 2;
    line.terminated = true;
    if (!line.text.empty() && line.text.back() == u'\r') {
      line.crlf = true;
      line.text.pop_back();
    }
    const std::size_t next = line.end;
    lines.push_back(std::move(line));
    line = PhysicalLine{};
    line.begin = next;
  }
  // A text ending in LF gets no empty trailing line. A final line without LF is added only if it
  // has bytes.
  if (line.begin < bytes.size()) {
    line.end = bytes.size();
    lines.push_back(std::move(line));
  }
  return true;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::size_t SkipSpace(const Text& text, std::size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

bool OnlySpaceFrom(const Text& text, std::size_t pos) { return SkipSpace(text, pos) == text.size(); }

Text Trimmed(const Text& text) {
  const std::size_t begin = SkipSpace(text, 0);
  std::size_t end = text.size();
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Folds ASCII capitals only; every other unit compares exactly.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

Text Folded(const Text& text) {
  Text out = text;
  for (char16_t& c : out) c = Fold(c);
  return out;
}

bool SameName(const Text& a, const Text& b) { return Folded(a) == Folded(b); }

// True when key lies at or below ancestor (both folded).
bool AtOrBelow(const Text& key, const Text& ancestor) {
  // For example "a\b" is below "a", and "a" is at "a", but "ab" is neither, since the next unit
  // after the prefix must be a backslash.
  if (key.size() < ancestor.size() || key.compare(0, ancestor.size(), ancestor) != 0) return false;
  return key.size() == ancestor.size() || key[ancestor.size()] == u'\\';
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// word must already be in lowercase, because only the text is folded; then "DWORD:" matches
// u"dword:".
bool StartsWithWord(const Text& text, std::size_t pos, std::u16string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Fold(text[pos + i]) != word[i]) return false;
  }
  return true;
}

// A quoted text starting at text[pos] == '"'; pos ends past the closing quote.
std::optional<Text> ParseQuoted(const Text& text, std::size_t& pos) {
  Text out;
  ++pos;
  while (pos < text.size()) {
    const char16_t c = text[pos];
    if (c == u'"') {
      ++pos;
      return out;
    }
    if (c == u'\\') {
      if (pos + 1 >= text.size()) return std::nullopt;
      const char16_t escaped = text[pos + 1];
      if (escaped != u'\\' && escaped != u'"') return std::nullopt;
      out.push_back(escaped);
      pos += 2;
      continue;
    }
    out.push_back(c);
    ++pos;
  }
  return std::nullopt;
}

// 1 to 8 hex digits; pos ends past them.
std::optional<std::uint32_t> ParseHexNumber(const Text& text, std::size_t& pos) {
  std::uint32_t value = 0;
  std::size_t digits = 0;
  while (pos < text.size() && HexDigit(text[pos]) >= 0) {
    // A ninth digit would overflow 32 bits, so "ffffffff" is accepted while "100000000" is
    // refused.
    if (++digits > 8) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(HexDigit(text[pos]));
    ++pos;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

void AppendUnitsLe(const Text& text, std::vector<std::uint8_t>& data) {
  for (const char16_t c : text) {
    data.push_back(static_cast<std::uint8_t>(c & 0xFFu));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

// A comma-separated list of 1- or 2-digit hex bytes from lines[line].text[pos], continued
// on the next physical line after a trailing backslash. line ends on the list's last line.
bool ParseHexList(const std::vector<PhysicalLine>& lines, std::size_t& line, std::size_t pos,
                  std::vector<std::uint8_t>& data) {
  bool expect_item = true;  // at the start, or after a comma
  for (;;) {
    const Text& text = lines[line].text;
    pos = SkipSpace(text, pos);
    // The only way to end is the end of a line that is not continued, so "01,02," is accepted with
    // a trailing comma.
    if (pos == text.size()) return true;  // the list ends with its line (a final comma is let be)
    const char16_t c = text[pos];
    if (c == u'\\') {
      // A continuation backslash may come only where an item is expected, that is at the start or
      // after a comma, and only spaces may follow it.
      if (!expect_item || !OnlySpaceFrom(text, pos + 1)) return false;
      if (++line >= lines.size()) return false;  // cut off after the backslash
      pos = 0;
      continue;
    }
    if (expect_item) {
      const int high = HexDigit(c);
      if (high < 0) return false;
      ++pos;
      unsigned value = static_cast<unsigned>(high);
      // Items have one or two digits: "a" gives 0x0a. In "abc", the "c" is then refused because a
      // comma was expected.
      if (pos < text.size() && HexDigit(text[pos]) >= 0) {
        value = (value << 4) | static_cast<unsigned>(HexDigit(text[pos]));
        ++pos;
      }
      data.push_back(static_cast<std::uint8_t>(value));
      expect_item = false;
    } else {
      if (c != u',') return false;
      ++pos;
      expect_item = true;
    }
  }
}

// Maps the number in "hex(n):" to a value type; any number not listed gives no type, and the line
// becomes an opaque value.
std::optional<SettingsValueType> TypeOfHex(std::uint32_t number) {
  switch (number) {
    case 1:
      return SettingsValueType::kString;
    case 2:
      return SettingsValueType::kExpandString;
    case 3:
      return SettingsValueType::kBinary;
    case 4:
      return SettingsValueType::kDword;
    case 5:
      return SettingsValueType::kDwordBigEndian;
    case 7:
      return SettingsValueType::kMultiString;
    case 0xb:
      return SettingsValueType::kQword;
    default:
      return std::nullopt;  // none, link, resource lists: not representable here
  }
}

// A value line at lines[line].text[pos] ('"' or '@'); line ends on its last physical line.
bool ParseValueLine(const std::vector<PhysicalLine>& lines, std::size_t& line, std::size_t pos,
                    LogicalLine& out) {
  const Text& text = lines[line].text;
  // '@' names the key's default value, which keeps an empty name.
  if (text[pos] == u'@') {
    ++pos;
  } else {
    auto name = ParseQuoted(text, pos);
    if (!name) return false;
    out.name = std::move(*name);
  }
  pos = SkipSpace(text, pos);
  if (pos == text.size() || text[pos] != u'=') return false;
  pos = SkipSpace(text, pos + 1);
  if (pos == text.size()) return false;

  if (text[pos] == u'-') {
    out.kind = LineKind::kDeleteValue;
    return OnlySpaceFrom(text, pos + 1);
  }
  if (text[pos] == u'"') {
    auto content = ParseQuoted(text, pos);
    if (!content || !OnlySpaceFrom(text, pos)) return false;
    out.kind = LineKind::kValue;
    out.value.type = SettingsValueType::kString;
    // String data is stored as UTF-16LE with a two-byte terminator; for example "ab" becomes 61 00
    // 62 00 00 00.
    AppendUnitsLe(*content, out.value.data);
    out.value.data.push_back(0);
    out.value.data.push_back(0);
    return true;
  }
  if (StartsWithWord(text, pos, u"dword:")) {
    pos += 6;
    const auto number = ParseHexNumber(text, pos);
    if (!number || !OnlySpaceFrom(text, pos)) return false;
    out.kind = LineKind::kValue;
    out.value = DwordValue(*number);
    return true;
  }
  if (StartsWithWord(text, pos, u"hex")) {
    pos += 3;
    // Plain "hex:" with no number in brackets is binary data.
    std::optional<SettingsValueType> type = SettingsValueType::kBinary;
    if (pos < text.size() && text[pos] == u'(') {
      ++pos;
      const auto number = ParseHexNumber(text, pos);
      if (!number || pos >= text.size() || text[pos] != u')') return false;
      ++pos;
      type = TypeOfHex(*number);
    }
    if (pos >= text.size() || text[pos] != u':') return false;
    std::vector<std::uint8_t> data;
    if (!ParseHexList(lines, line, pos + 1, data)) return false;
    if (type) {
      out.kind = LineKind::kValue;
      out.value.type = *type;
      out.value.data = std::move(data);
    } else {
      // An opaque value is checked for syntax but keeps no data. BuildDocument handles it like a
      // deletion of any earlier value with that name.
      out.kind = LineKind::kOpaqueValue;
    }
    return true;
  }
  return false;
}

// Notes why the text is refused, at lines[index] (from 0), and refuses it.
std::nullopt_t Refuse(RegTextError* error, std::size_t index, const char* what) {
  if (error != nullptr) {
    error->line = index + 1;
    error->what = what;
  }
  return std::nullopt;
}

std::optional<ParsedText> Parse(std::string_view bytes, RegTextError* error = nullptr) {
  ParsedText parsed;
  bool split = false;
  if (bytes.size() >= 2 && Byte(bytes, 0) == 0xFF && Byte(bytes, 1) == 0xFE) {
    parsed.encoding = RegEncoding::kUtf16LeWithBom;
    parsed.content_begin = 2;
    split = SplitUtf16(bytes, 2, parsed.lines);
    if (!split && (bytes.size() - 2) % 2 != 0) {
      if (error != nullptr) *error = RegTextError{0, "UTF-16 text of an odd number of bytes"};
      return std::nullopt;
    }
    // Otherwise the split stopped in the line after the ones it kept.
    if (!split) return Refuse(error, parsed.lines.size(), "a NUL character");
  } else {
    if (bytes.size() >= 3 && Byte(bytes, 0) == 0xEF && Byte(bytes, 1) == 0xBB && Byte(bytes, 2) == 0xBF) {
      parsed.encoding = RegEncoding::kUtf8WithBom;
      parsed.content_begin = 3;
    }
    split = SplitUtf8(bytes, parsed.content_begin, parsed.lines);
    if (!split) return Refuse(error, parsed.lines.size(), "not UTF-8 text (or a NUL byte)");
  }

  bool blank = true;
  for (const PhysicalLine& line : parsed.lines) {
    if (!OnlySpaceFrom(line.text, 0)) {
      blank = false;
      break;
    }
  }
  // A document of nothing but blank lines has no header and no logical lines, and UpdateRegText
  // writes a header for it.
  if (blank) return parsed;  // an empty document
  const Text& first = parsed.lines[0].text;
  // The header must start at the first column; spaces after it are allowed.
  if ((!first.empty() && IsSpace(first[0])) || Trimmed(first) != Ascii(kRegHeader)) {
    return Refuse(error, 0, "the first line is not \"Windows Registry Editor Version 5.00\"");
  }
  parsed.has_header = true;

  // A key deletion ends the key in force, so value lines after it are refused until the next key
  // line.
  bool in_key = false;  // value lines belong to a key that is in force
  for (std::size_t i = 1; i < parsed.lines.size(); ++i) {
    LogicalLine logical;
    logical.first = i;
    const Text& text = parsed.lines[i].text;
    const std::size_t pos = SkipSpace(text, 0);
    if (pos == text.size()) {
      logical.kind = LineKind::kBlank;
    } else if (text[pos] == u';') {
      logical.kind = LineKind::kComment;
    } else if (text[pos] == u'[') {
      const Text line = Trimmed(text);
      // "[a]" is the shortest key line accepted; "[]" is refused.
      if (line.size() < 3 || line.back() != u']') return Refuse(error, i, "a key line not understood");
      Text path = line.substr(1, line.size() - 2);
      // "[-a]" deletes key a and everything below it; "[-]" names nothing and is refused.
      if (path[0] == u'-') {
        if (path.size() < 2) return Refuse(error, i, "a key line not understood");
        logical.kind = LineKind::kDeleteKey;
        logical.path = path.substr(1);
        in_key = false;
      } else {
        logical.kind = LineKind::kKey;
        logical.path = std::move(path);
        in_key = true;
      }
    } else if (text[pos] == u'"' || text[pos] == u'@') {
      if (!in_key) return Refuse(error, i, "a value line outside a key");
      // ParseValueLine moves i to the last physical line of a continued hex list, so the loop goes
      // on after it.
      if (!ParseValueLine(parsed.lines, i, pos, logical)) {
        // A hex list cut off after its backslash stops past the last line.
        return Refuse(error, std::min(i, parsed.lines.size() - 1), "a value line not understood");
      }
    } else {
      return Refuse(error, i, "not a registry line");
    }
    logical.last = i;
    parsed.logical.push_back(std::move(logical));
  }
  return parsed;
}

// ---- the document -----------------------------------------------------------------

struct KeyBuilder {
  // Keys and values that are deleted stay in their vectors, only marked dead, so the indexes
  // stored in the maps stay valid until the final copy.
  RegKey key;
  bool alive = true;
  std::vector<bool> value_alive;
  std::map<Text, std::size_t> value_index;  // folded name -> index in key.values
};

RegDocument BuildDocument(const ParsedText& parsed) {
  std::vector<KeyBuilder> keys;
  std::map<Text, std::size_t> key_index;  // folded path -> index in keys
  std::optional<std::size_t> current;     // index in keys
  for (const LogicalLine& line : parsed.logical) {
    switch (line.kind) {
      case LineKind::kBlank:
      case LineKind::kComment:
        break;
      case LineKind::kKey: {
        const Text folded = Folded(line.path);
        auto found = key_index.find(folded);
        if (found == key_index.end()) {
          // The first spelling of a path is kept; later blocks that differ only in case merge into
          // the same key.
          found = key_index.emplace(folded, keys.size()).first;
          keys.emplace_back();
          keys.back().key.path = ToUtf8Name(line.path);
        }
        current = found->second;
        break;
      }
      case LineKind::kDeleteKey: {
        // The key and everything below it; in folded order those form one run.
        const Text folded = Folded(line.path);
        // For example deleting "a" removes "a" and "a\b" but passes over "ab", which shares the
        // prefix but is not below it.
        auto it = key_index.lower_bound(folded);
        while (it != key_index.end() && it->first.compare(0, folded.size(), folded) == 0) {
          if (AtOrBelow(it->first, folded)) {
            keys[it->second].alive = false;
            it = key_index.erase(it);
          } else {
            ++it;
          }
        }
        // With no key in force, the value lines that follow are ignored; the parser already
        // refuses them.
        current.reset();
        break;
      }
      case LineKind::kValue:
      case LineKind::kDeleteValue:
      case LineKind::kOpaqueValue: {
        if (!current) break;  // the parser lets no value line stand outside a key
        KeyBuilder& key = keys[*current];
        const Text folded = Folded(line.name);
        const auto found = key.value_index.find(folded);
        if (line.kind == LineKind::kValue) {
          if (found != key.value_index.end()) {
            // A redefinition replaces the data but keeps the value's first position and first
            // spelling.
            key.key.values[found->second].value = line.value;
          } else {
            key.value_index.emplace(folded, key.key.values.size());
            key.key.values.push_back(RegValue{ToUtf8Name(line.name), line.value});
            key.value_alive.push_back(true);
          }
        } else if (found != key.value_index.end()) {
          // The slot is marked dead and its index removed, so a later definition of the name is
          // appended at the end.
          key.value_alive[found->second] = false;
          key.value_index.erase(found);
        }
        break;
      }
    }
  }

  RegDocument document;
  document.encoding = parsed.encoding;
  // Keys appear in the order they were first defined, with deleted ones left out.
  for (KeyBuilder& builder : keys) {
    if (!builder.alive) continue;
    RegKey key;
    key.path = std::move(builder.key.path);
    for (std::size_t i = 0; i < builder.key.values.size(); ++i) {
      if (builder.value_alive[i]) key.values.push_back(std::move(builder.key.values[i]));
    }
    document.keys.push_back(std::move(key));
  }
  return document;
}

// ---- writing ----------------------------------------------------------------------

Text Quoted(const Text& text) {
  Text out = u"\"";
  for (const char16_t c : text) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
  return out;
}

// The text of a string value when it can be written as "text" and read back to the same
// bytes: whole UTF-16 units, one terminator at the end and no NUL before it, no line
// break, no lone surrogate.
std::optional<Text> PlainText(const std::vector<std::uint8_t>& data) {
  // Requires an even number of bytes and at least the two-byte terminator.
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  Text text;
  // Decodes every unit except the final terminator, which is checked separately.
  for (std::size_t i = 0; i + 2 < data.size(); i += 2) {
    text.push_back(static_cast<char16_t>(ReadLittleEndian16(&data[i])));
  }
  if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0 || c == u'\r' || c == u'\n') return std::nullopt;
    // A high surrogate followed by a low one is a valid pair and is stepped over as a whole.
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      return std::nullopt;
    }
  }
  return text;
}

// The value's line, folded into several physical lines in its hex form.
std::vector<Text> ValueLines(const Text& name, const SettingsValue& value) {
  // An empty name is written as '@', matching how ParseValueLine reads it back.
  Text prefix = name.empty() ? Text(u"@") : Quoted(name);
  prefix += u"=";
  if (value.type == SettingsValueType::kString) {
    if (const auto text = PlainText(value.data)) return {prefix + Quoted(*text)};
  }
  // The dword: form is used only for 4-byte data; other sizes fall through to hex(4).
  if (value.type == SettingsValueType::kDword && value.data.size() == 4) {
    const std::uint32_t number = ReadLittleEndian32(value.data.data());
    Text digits;
    for (int shift = 28; shift >= 0; shift -= 4) {
      // Always eight lowercase digits with leading zeros; for example 255 becomes "000000ff".
      digits.push_back(u"0123456789abcdef"[(number >> shift) & 0xFu]);
    }
    return {prefix + u"dword:" + digits};
  }
  // A string reaches this point only when PlainText refused it, so it is written as hex(1).
  switch (value.type) {
    case SettingsValueType::kString:
      prefix += u"hex(1):";
      break;
    case SettingsValueType::kExpandString:
      prefix += u"hex(2):";
      break;
    case SettingsValueType::kMultiString:
      prefix += u"hex(7):";
      break;
    case SettingsValueType::kDword:
      prefix += u"hex(4):";
      break;
    case SettingsValueType::kDwordBigEndian:
      prefix += u"hex(5):";
      break;
    case SettingsValueType::kBinary:
      prefix += u"hex:";
      break;
    case SettingsValueType::kQword:
      prefix += u"hex(b):";
      break;
  }
  std::vector<Text> lines;
  Text current = std::move(prefix);
  bool line_has_bytes = false;
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    const bool last = i + 1 == value.data.size();
    Text item;
    item.push_back(u"0123456789abcdef"[value.data[i] >> 4]);
    item.push_back(u"0123456789abcdef"[value.data[i] & 0xFu]);
    if (!last) item.push_back(u',');
    // Room for the backslash that a following line needs.
    if (current.size() + item.size() + (last ? 0 : 1) > kFoldWidth && (line_has_bytes || lines.empty())) {
      current.push_back(u'\\');
      lines.push_back(std::move(current));
      // Continuation lines are indented by two spaces, which ParseHexList skips.
      current = u"  ";
      line_has_bytes = false;
    }
    current += item;
    line_has_bytes = true;
  }
  // Empty data gives a single line made of the prefix alone, such as "@=hex:".
  lines.push_back(std::move(current));
  return lines;
}

bool HasLineBreakOrNul(const Text& text) {
  for (const char16_t c : text) {
    if (c == 0 || c == u'\r' || c == u'\n') return true;
  }
  return false;
}

}  // namespace

std::optional<RegDocument> ParseRegText(std::string_view bytes, RegTextError* error) {
  const auto parsed = Parse(bytes, error);
  if (!parsed) return std::nullopt;
  return BuildDocument(*parsed);
}

const RegKey* FindRegKey(const RegDocument& document, std::string_view key_path) {
  for (const RegKey& key : document.keys) {
    // Returns the first key whose path matches, ignoring ASCII case only.
    if (SameAsciiIgnoringCase(key.path, key_path)) return &key;
  }
  return nullptr;
}

const RegValue* FindRegValue(const RegKey& key, std::string_view name) {
  for (const RegValue& value : key.values) {
    if (SameAsciiIgnoringCase(value.name, name)) return &value;
  }
  return nullptr;
}

std::optional<std::string> UpdateRegText(std::string_view bytes, std::string_view key_path,
                                         std::string_view name, const SettingsValue& value) {
  const auto parsed = Parse(bytes);
  if (!parsed) return std::nullopt;
  Text path;
  Text value_name;
  // Both inputs are UTF-8; text that is not valid UTF-8 makes the update fail.
  if (!DecodeUtf8(key_path, path) || !DecodeUtf8(name, value_name)) return std::nullopt;
  // A path starting with '-' would read back as a key deletion, and a line break or NUL would
  // break the line structure, so these are refused.
  if (path.empty() || path[0] == u'-' || HasLineBreakOrNul(path) || HasLineBreakOrNul(value_name)) {
    return std::nullopt;
  }

  const std::vector<PhysicalLine>& lines = parsed->lines;
  const Text folded_path = Folded(path);
  // New line ends follow the header: LF only when the header ended in a bare LF, CR LF otherwise,
  // including when there is no header.
  const std::string_view eol = (parsed->has_header && lines[0].terminated && !lines[0].crlf) ? "\n" : "\r\n";
  auto encode = [&](const Text& text, std::string& out) { return EncodeLine(text, parsed->encoding, out); };
  auto encode_eol = [&](std::string_view line_end, std::string& out) {
    return EncodeLine(Ascii(line_end), parsed->encoding, out);
  };
  const std::vector<Text> new_lines = ValueLines(value_name, value);

  // Where the key is in force: blocks after the last deletion of it or of a key above it.
  std::size_t first_live = 0;
  // Keeps the position after the last deletion of the key or of a key above it; blocks before that
  // are no longer in force.
  for (std::size_t i = 0; i < parsed->logical.size(); ++i) {
    const LogicalLine& line = parsed->logical[i];
    if (line.kind == LineKind::kDeleteKey && AtOrBelow(folded_path, Folded(line.path))) {
      first_live = i + 1;
    }
  }
  std::optional<std::size_t> mention;    // the last line for this value that is in force
  std::optional<std::size_t> block_end;  // the last line of the key's last block
  bool in_block = false;
  for (std::size_t i = first_live; i < parsed->logical.size(); ++i) {
    const LogicalLine& line = parsed->logical[i];
    switch (line.kind) {
      case LineKind::kKey:
        // Every block of the key counts, whatever the case of its spelling, and block_end ends up
        // on the last block.
        in_block = Folded(line.path) == folded_path;
        if (in_block) block_end = i;
        break;
      case LineKind::kDeleteKey:
        in_block = false;
        break;
      case LineKind::kValue:
      case LineKind::kDeleteValue:
      case LineKind::kOpaqueValue:
        if (!in_block) break;
        block_end = i;
        // The last mention wins, even a deletion or an opaque line, and it is then replaced in
        // place.
        if (SameName(line.name, value_name)) mention = i;
        break;
      case LineKind::kBlank:
      case LineKind::kComment:
        break;
    }
  }

  std::string out;
  if (mention) {
    // In place, with the line end that the old line had.
    const LogicalLine& old = parsed->logical[*mention];
    const PhysicalLine& last = lines[old.last];
    // The replacement keeps the old line's own line end. For example a CR LF line in an LF file
    // stays CR LF.
    const std::string_view own_eol = last.terminated ? (last.crlf ? "\r\n" : "\n") : eol;
    out.append(bytes.substr(0, lines[old.first].begin));
    for (std::size_t i = 0; i < new_lines.size(); ++i) {
      if (!encode(new_lines[i], out)) return std::nullopt;
      // The last new line gets a line end only if the old line had one, so a file that ended
      // without one still does.
      if (i + 1 < new_lines.size() || last.terminated) encode_eol(own_eol, out);
    }
    out.append(bytes.substr(last.end));
    return out;
  }
  if (block_end) {
    // Inserts after the last line of the key's last block; if that line ended the file with no
    // line end, one is added first.
    const PhysicalLine& after = lines[parsed->logical[*block_end].last];
    out.append(bytes.substr(0, after.end));
    if (!after.terminated) encode_eol(eol, out);
    for (const Text& line : new_lines) {
      if (!encode(line, out)) return std::nullopt;
      encode_eol(eol, out);
    }
    out.append(bytes.substr(after.end));
    return out;
  }
  // A new block at the end (and the header first when there is none).
  if (!parsed->has_header) {
    // With no header the original text was only blank lines; it is dropped, and only the
    // byte-order mark is kept.
    out.append(bytes.substr(0, parsed->content_begin));  // the byte-order mark, if any
    encode(Ascii(kRegHeader), out);
    encode_eol(eol, out);
    encode_eol(eol, out);
  } else {
    out.append(bytes);
    const PhysicalLine& last = lines.back();
    if (!last.terminated) encode_eol(eol, out);
    // Adds a blank line to separate the new block from the previous key's lines.
    if (!OnlySpaceFrom(last.text, 0)) encode_eol(eol, out);  // a blank line between keys
  }
  if (!encode(u"[" + path + u"]", out)) return std::nullopt;
  encode_eol(eol, out);
  for (const Text& line : new_lines) {
    if (!encode(line, out)) return std::nullopt;
    encode_eol(eol, out);
  }
  return out;
}

// Folds only ASCII capitals; bytes of other characters must match exactly.
bool SameAsciiIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace platform
