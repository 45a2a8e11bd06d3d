/*
 * Tests the reader and the in-place editor of registry export text. ParseRegText turns a whole
 * text, UTF-8 with or without a byte-order mark or UTF-16LE with one, into a RegDocument of keys
 * and values, or refuses it whole and tells the line and reason; FindRegKey and FindRegValue then
 * see only what is in force after later lines and deletions. UpdateRegText sets one value under
 * one key and returns the new text with every other byte, the line endings and the encoding kept,
 * or refuses. The round trips write with UpdateRegText and read back with ParseRegText, so the two
 * must agree on every form.
 */
#include "platform/reg_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/settings_file_example.h"

namespace {

using platform::DwordValue;
using platform::FindRegKey;
using platform::FindRegValue;
using platform::ParseRegText;
using platform::RegDocument;
using platform::RegEncoding;
using platform::SettingsValue;
using platform::SettingsValueType;
using platform::StringValue;
using platform::UpdateRegText;

// The key the example settings and most cases use; kHead opens exactly this key, so lines added
// after kHead land in it.
constexpr const char* kArdo = "HKEY_CURRENT_USER\\Software\\Norvale\\Ardo";

// ASCII text as a UTF-16LE file with its byte-order mark.
std::string Utf16(const std::string& ascii) {
  // The mark FF FE, then each byte followed by a zero high byte: "A\n" becomes FF FE 41 00 0A 00.
  // This holds only for ASCII input.
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

SettingsValue Value(SettingsValueType type, std::vector<std::uint8_t> data) {
  return SettingsValue{type, std::move(data)};
}

// Compares the two things a round trip must keep: the type and the raw bytes.
bool Same(const SettingsValue& a, const SettingsValue& b) { return a.type == b.type && a.data == b.data; }

// The value in kArdo, or nothing.
std::optional<SettingsValue> Lookup(const RegDocument& document, const char* name, const char* key = kArdo) {
  // Returns nothing both for a missing key and for a missing value, so the cases do not tell those
  // apart.
  const auto* found_key = FindRegKey(document, key);
  if (found_key == nullptr) return std::nullopt;
  const auto* found = FindRegValue(*found_key, name);
  if (found == nullptr) return std::nullopt;
  return found->value;
}

using testsettings::kExample;

// ---- reading -----------------------------------------------------------------------

struct ReadCase {
  const char* what;
  std::string text;
  const char* name;
  std::optional<SettingsValue> expected;  // nothing: the value is absent
};

class ReadsValue : public ::testing::TestWithParam<ReadCase> {};

// Parses the case's text and compares type and raw bytes; an expected nothing means the value must
// be absent once every line has been applied.
TEST_P(ReadsValue, AsTheRegistryHoldsIt) {
  const ReadCase& c = GetParam();
  const auto document = ParseRegText(c.text);
  ASSERT_TRUE(document) << c.what;
  const auto value = Lookup(*document, c.name);
  ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.what;
  if (value) {
    EXPECT_EQ(value->type, c.expected->type) << c.what;
    EXPECT_EQ(value->data, c.expected->data) << c.what;
  }
}

const std::string kHead =
    "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\n";

// A quoted string's data is its UTF-16LE units plus a terminating NUL: "" reads as {0, 0}, the
// same form hex(1):51,00,00,00 gives. Names match in any letter case, so "V" overrides "v"; a
// deleted value, or one given a type that cannot be held (hex(0)), hides what came before;
// deleting the parent key removes "a" even though the key is opened again later.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadsValue,
    ::testing::Values(
        ReadCase{"string, CR LF", kExample, "strInstrumentName", StringValue(u"QX1")},
        ReadCase{"dword", kExample, "dwInstrumentIPAddress", DwordValue(0xc6336402)},
        ReadCase{"UTF-8 byte-order mark", "\xEF\xBB\xBF" + kExample, "strInstrumentHostName",
                 StringValue(u"qx1-lab")},
        ReadCase{"UTF-16LE", Utf16(kExample), "dwInstrumentIPAddress", DwordValue(0xc6336402)},
        ReadCase{"UTF-8 beyond ASCII", kHead + "\"n\"=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\n", "n",
                 StringValue(u"\u00e9\u20ac\U0001F600")},
        ReadCase{"escapes", kHead + "\"a\\\\b\\\"c\"=\"x\\\\y\\\"z\"\n", "a\\b\"c", StringValue(u"x\\y\"z")},
        ReadCase{"names match in any letter case", kHead + "\"Name\"=\"v\"\n", "nAME", StringValue(u"v")},
        ReadCase{"spaces around =, short dword", kHead + "\"d\" = dword:1f  \n", "d", DwordValue(0x1f)},
        ReadCase{"unnamed value", kHead + "@=\"default\"\n", "", StringValue(u"default")},
        ReadCase{"empty string", kHead + "\"e\"=\"\"\n", "e", Value(SettingsValueType::kString, {0, 0})},
        ReadCase{"expandable string over lines", kHead + "\"x\"=hex(2):25,00,41,00,\\\n  25,00,00,00\n", "x",
                 Value(SettingsValueType::kExpandString, {0x25, 0, 0x41, 0, 0x25, 0, 0, 0})},
        ReadCase{"multi-string", kHead + "\"m\"=hex(7):61,00,00,00,00,00\n", "m",
                 Value(SettingsValueType::kMultiString, {0x61, 0, 0, 0, 0, 0})},
        ReadCase{"big-endian number", kHead + "\"b\"=hex(5):c6,33,64,02\n", "b",
                 Value(SettingsValueType::kDwordBigEndian, {0xc6, 0x33, 0x64, 0x02})},
        ReadCase{"binary, one-digit bytes, spaces", kHead + "\"h\"=hex: 1 , ff,0A\n", "h",
                 Value(SettingsValueType::kBinary, {0x01, 0xff, 0x0a})},
        ReadCase{"empty binary", kHead + "\"h\"=hex:\n", "h", Value(SettingsValueType::kBinary, {})},
        ReadCase{"64-bit number", kHead + "\"q\"=hex(b):01,02,03,04,05,06,07,08\n", "q",
                 Value(SettingsValueType::kQword, {1, 2, 3, 4, 5, 6, 7, 8})},
        ReadCase{"string in hex form", kHead + "\"s\"=hex(1):51,00,00,00\n", "s",
                 Value(SettingsValueType::kString, {0x51, 0, 0, 0})},
        ReadCase{"number in hex form, short", kHead + "\"n\"=hex(4):01,02\n", "n",
                 Value(SettingsValueType::kDword, {1, 2})},
        ReadCase{"a later line wins", kHead + "\"v\"=\"one\"\n\"V\"=\"two\"\n", "v", StringValue(u"two")},
        ReadCase{"deleted value", kHead + "\"v\"=\"one\"\n\"v\"=-\n", "v", std::nullopt},
        ReadCase{"unrepresentable type hides the earlier value", kHead + "\"v\"=\"one\"\n\"v\"=hex(0):01\n",
                 "v", std::nullopt},
        ReadCase{"comments and blank lines", kHead + "; a comment\n   \n\t; indented\n\"v\"=\"x\"\n", "v",
                 StringValue(u"x")},
        ReadCase{"key spelt in another case, later block",
                 kHead + "\"a\"=\"1\"\n\n[hkey_current_user\\software\\NORVALE\\ardo]\n\"b\"=\"2\"\n", "a",
                 StringValue(u"1")},
        ReadCase{"key deleted and made again",
                 kHead + "\"a\"=\"1\"\n[-HKEY_CURRENT_USER\\Software\\Norvale]\n" + "[" + kArdo +
                     "]\n\"b\"=\"2\"\n",
                 "a", std::nullopt}));

// The deletion matches in any letter case and takes A and every key below "A\", but not AB, which
// shares the letters without the backslash.
TEST(ParseRegText, DeletingAKeyTakesItsSubkeysButNotItsNeighbours) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[A]\n\"v\"=\"1\"\n"
      "[A\\B]\n\"v\"=\"2\"\n"
      "[AB]\n\"v\"=\"3\"\n"
      "[-a]\n";
  const auto document = ParseRegText(text);
  ASSERT_TRUE(document);
  EXPECT_EQ(FindRegKey(*document, "A"), nullptr);
  EXPECT_EQ(FindRegKey(*document, "A\\B"), nullptr);
  EXPECT_NE(FindRegKey(*document, "AB"), nullptr);
}

TEST(ParseRegText, EmptyAndBlankTextsAreEmptyDocuments) {
  // Empty text, blank lines and a bare byte-order mark of either kind are empty documents, not
  // failures.
  for (const std::string& text :
       {std::string(), std::string("\n \r\n\t\n"), std::string("\xFF\xFE"), std::string("\xEF\xBB\xBF")}) {
    const auto document = ParseRegText(text);
    ASSERT_TRUE(document);
    EXPECT_TRUE(document->keys.empty());
  }
}

TEST(ParseRegText, AHeaderAndAnEmptyKeyGiveAKeyWithoutValues) {
  const auto document = ParseRegText(kHead);
  ASSERT_TRUE(document);
  ASSERT_NE(FindRegKey(*document, kArdo), nullptr);
  EXPECT_TRUE(FindRegKey(*document, kArdo)->values.empty());
}

struct BadCase {
  const char* what;
  std::string text;
};

class RejectsText : public ::testing::TestWithParam<BadCase> {};

// Each bad text is refused by both functions: UpdateRegText does not edit a text it cannot read.
TEST_P(RejectsText, AsAWhole) {
  EXPECT_FALSE(ParseRegText(GetParam().text)) << GetParam().what;
  EXPECT_FALSE(UpdateRegText(GetParam().text, kArdo, "v", DwordValue(1))) << GetParam().what;
}

// The header must be the very first line, exactly; a dword takes one to eight hex digits and a hex
// byte one or two. The NUL case gives the length 10 so the zero byte stays inside the string, and
// the last case cuts 30 bytes off the end of the example.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectsText,
    ::testing::Values(
        BadCase{"no header", "[" + std::string(kArdo) + "]\n\"v\"=\"x\"\n"},
        BadCase{"REGEDIT4", "REGEDIT4\n\n[" + std::string(kArdo) + "]\n\"v\"=\"x\"\n"},
        BadCase{"another version", "Windows Registry Editor Version 4.00\n"},
        BadCase{"blank line before the header", "\nWindows Registry Editor Version 5.00\n"},
        BadCase{"indented header", " Windows Registry Editor Version 5.00\n"},
        BadCase{"a line that is nothing", kHead + "\"v\"=\"x\"\nrubbish\n"},
        BadCase{"value before any key", "Windows Registry Editor Version 5.00\n\"v\"=\"x\"\n"},
        BadCase{"value after a deleted key", kHead + "[-" + kArdo + "]\n\"v\"=\"x\"\n"},
        BadCase{"unknown escape", kHead + "\"v\"=\"a\\nb\"\n"},
        BadCase{"unclosed string", kHead + "\"v\"=\"abc\n"}, BadCase{"unclosed name", kHead + "\"v=\"abc\"\n"},
        BadCase{"text after a string", kHead + "\"v\"=\"a\" x\n"},
        BadCase{"no equals sign", kHead + "\"v\" \"a\"\n"}, BadCase{"nothing after equals", kHead + "\"v\"=\n"},
        BadCase{"nine-digit dword", kHead + "\"v\"=dword:123456789\n"},
        BadCase{"dword without digits", kHead + "\"v\"=dword:\n"},
        BadCase{"dword with text after", kHead + "\"v\"=dword:12 34\n"},
        BadCase{"three-digit hex byte", kHead + "\"v\"=hex:123\n"},
        BadCase{"missing comma", kHead + "\"v\"=hex:12 34\n"},
        BadCase{"doubled comma", kHead + "\"v\"=hex:12,,34\n"},
        BadCase{"backslash without comma", kHead + "\"v\"=hex:12\\\n  34\n"},
        BadCase{"cut off after a backslash", kHead + "\"v\"=hex:12,\\\n"},
        BadCase{"bad hex type", kHead + "\"v\"=hex(zz):00\n"},
        BadCase{"unclosed hex type", kHead + "\"v\"=hex(2:00\n"},
        BadCase{"unknown keyword", kHead + "\"v\"=qword:00\n"},
        BadCase{"deletion with text after", kHead + "\"v\"=- x\n"},
        BadCase{"unclosed key", kHead + "[HKEY_CURRENT_USER\\X\n"}, BadCase{"empty key", kHead + "[]\n"},
        BadCase{"empty deletion", kHead + "[-]\n"}, BadCase{"invalid UTF-8", kHead + "\"v\"=\"\xC3(\"\n"},
        BadCase{"overlong UTF-8", kHead + "\"v\"=\"\xC0\xAF\"\n"},
        BadCase{"UTF-8 encoded surrogate", kHead + "\"v\"=\"\xED\xA0\x80\"\n"},
        BadCase{"NUL byte", kHead + std::string("\"v\"=\"a\0b\"\n", 10)},
        BadCase{"UTF-16 without byte-order mark", Utf16(kExample).substr(2)},
        BadCase{"UTF-16 of odd length", Utf16(kExample) + "x"},
        BadCase{"UTF-16 big-endian", "\xFE\xFF" + Utf16(kExample).substr(2)},
        BadCase{"truncated in a string", kExample.substr(0, kExample.size() - 30)}));

// Why a text is refused is told by line, so that a person can find the fault in the file.
TEST(ParseRegText, SaysOnWhichLineTheTextStopsBeingReadable) {
  // Lines count from 1; a fault with no line of its own, such as an odd UTF-16 length, reports 0.
  // The reason only needs to contain the given words.
  struct Case {
    const char* what;
    std::string text;
    std::size_t line;    // from 1; 0 for a fault of the whole text
    const char* reason;  // part of the words
  } const cases[] = {
      {"no header", "[" + std::string(kArdo) + "]\n", 1, "Windows Registry Editor Version 5.00"},
      {"a line that is nothing", kHead + "\"v\"=\"x\"\nrubbish\n", 5, "not a registry line"},
      {"CR LF lines count alike", kExample + "rubbish\r\n", 7, "not a registry line"},
      {"value before any key", "Windows Registry Editor Version 5.00\n\n\"v\"=\"x\"\n", 3, "outside a key"},
      {"a value line not understood", kHead + "\"v\"=dword:123456789\n", 4, "value"},
      {"a bad key line", kHead + "[HKEY_CURRENT_USER\\X\n", 4, "key"},
      {"invalid UTF-8", kHead + "\"a\"=\"1\"\n\"v\"=\"\xC3(\"\n", 5, "UTF-8"},
      {"cut off after a backslash", kHead + "\"v\"=hex:12,\\\n", 4, "value"},
      {"a NUL unit in UTF-16", Utf16(kHead + "\"v\"=\"x") + std::string(2, '\0') + Utf16("\"\n").substr(2), 4,
       "NUL"},
      {"UTF-16 of odd length", Utf16(kExample) + "x", 0, "odd"},
  };
  for (const Case& c : cases) {
    platform::RegTextError error;
    EXPECT_FALSE(ParseRegText(c.text, &error)) << c.what;
    EXPECT_EQ(error.line, c.line) << c.what << ": " << error.what;
    EXPECT_NE(error.what.find(c.reason), std::string::npos) << c.what << ": " << error.what;
  }
  platform::RegTextError untouched;
  EXPECT_TRUE(ParseRegText(kExample, &untouched));
  EXPECT_EQ(untouched.line, 0u);
  EXPECT_TRUE(untouched.what.empty());
}

// ---- updating ----------------------------------------------------------------------

TEST(UpdateRegText, ReplacesTheValueInPlaceAndKeepsEveryOtherByte) {
  // The target value is folded over two lines; the update must turn those two lines into one dword
  // line with the file's CR LF, while the lone LF line, the spacing around "=" and the same-named
  // value under the other key stay as they are.
  const std::string before =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; kept\r\n"
      "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
      "\"dwInstrumentIPAddress\"=dword:00000001\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
      "\"strInstrumentName\"=\"QX1\"\n"  // a lone LF line among CR LF ones stays so
      "\"dwInstrumentIPAddress\"=hex(2):41,00,42,00,\\\r\n"
      "  00,00\r\n"
      "\"strInstrumentHostName\"  =  \"qx1-lab\"\r\n";
  const std::string after =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; kept\r\n"
      "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
      "\"dwInstrumentIPAddress\"=dword:00000001\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
      "\"strInstrumentName\"=\"QX1\"\n"
      "\"dwInstrumentIPAddress\"=dword:c6336402\r\n"
      "\"strInstrumentHostName\"  =  \"qx1-lab\"\r\n";
  EXPECT_EQ(UpdateRegText(before, kArdo, "dwInstrumentIPAddress", DwordValue(0xc6336402)), after);
}

// The name is written as the call gives it, "v", not as the file spelt it, "V".
TEST(UpdateRegText, ReplacesTheLineThatIsInForce) {
  // The first block's line is overridden by the second block's; replacing the first would
  // change nothing that a reader sees.
  const std::string before = kHead + "\"v\"=dword:00000001\n[" + kArdo + "]\n\"V\"=dword:00000002\n";
  const std::string after = kHead + "\"v\"=dword:00000001\n[" + kArdo + "]\n\"v\"=dword:00000003\n";
  EXPECT_EQ(UpdateRegText(before, kArdo, "v", DwordValue(3)), after);
}

// The new line goes straight after the key's last value, ahead of the comment and blank line that
// lead to the next key.
TEST(UpdateRegText, AppendsAMissingValueAfterTheKeysLastValue) {
  const std::string before = kHead + "\"a\"=\"1\"\n; note\n\n[HKEY_CURRENT_USER\\Next]\n\"b\"=\"2\"\n";
  const std::string after =
      kHead + "\"a\"=\"1\"\n\"v\"=dword:0000002a\n; note\n\n[HKEY_CURRENT_USER\\Next]\n\"b\"=\"2\"\n";
  EXPECT_EQ(UpdateRegText(before, kArdo, "v", DwordValue(42)), after);
}

// The unended key line first gets the file's CR LF, then the value line follows with the same
// ending.
TEST(UpdateRegText, AppendsDirectlyBelowAKeyWithoutValuesAndEndsAnUnendedLastLine) {
  const std::string before = "Windows Registry Editor Version 5.00\r\n\r\n[" + std::string(kArdo) + "]";
  EXPECT_EQ(UpdateRegText(before, kArdo, "v", DwordValue(1)), before + "\r\n\"v\"=dword:00000001\r\n");
}

// The parent's deletion removes kArdo, so the earlier "v" is no longer in force and a new block
// has to follow the deletion; these texts use LF, so the added lines do too.
TEST(UpdateRegText, AddsAKeyBlockAtTheEndWhenTheKeyIsAbsentOrDeleted) {
  const std::string other = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Other]\n\"a\"=\"1\"";
  EXPECT_EQ(UpdateRegText(other, kArdo, "v", DwordValue(1)),
            other + "\n\n[" + kArdo + "]\n\"v\"=dword:00000001\n");

  const std::string deleted = kHead + "\"v\"=dword:00000001\n\n[-HKEY_CURRENT_USER\\Software\\Norvale]\n";
  EXPECT_EQ(UpdateRegText(deleted, kArdo, "v", DwordValue(2)),
            deleted + "\n[" + kArdo + "]\n\"v\"=dword:00000002\n");
}

// A blank text is replaced, not kept: " \n" gives the same output as "". A lone byte-order mark
// chooses the encoding: a UTF-8 mark is kept in front, and a UTF-16 mark makes the whole output
// UTF-16LE.
TEST(UpdateRegText, WritesHeaderAndKeyIntoAnEmptyTextInItsEncoding) {
  const std::string expected = "Windows Registry Editor Version 5.00\r\n\r\n[" + std::string(kArdo) +
                               "]\r\n\"v\"=dword:00000001\r\n";
  EXPECT_EQ(UpdateRegText("", kArdo, "v", DwordValue(1)), expected);
  EXPECT_EQ(UpdateRegText(" \n", kArdo, "v", DwordValue(1)), expected);
  EXPECT_EQ(UpdateRegText("\xEF\xBB\xBF", kArdo, "v", DwordValue(1)), "\xEF\xBB\xBF" + expected);
  EXPECT_EQ(UpdateRegText("\xFF\xFE", kArdo, "v", DwordValue(1)), Utf16(expected));
}

// The value is replaced where it stood, before "; end", and the new line is written in UTF-16LE
// like the rest.
TEST(UpdateRegText, KeepsAUtf16FileInUtf16) {
  const std::string before = Utf16(kExample + "; end\r\n");
  const std::string expected = Utf16(
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Norvale\\Ardo]\r\n"
      "\"strInstrumentName\"=\"QX1\"\r\n"
      "\"strInstrumentHostName\"=\"qx1-lab\"\r\n"
      "\"dwInstrumentIPAddress\"=dword:0a000001\r\n"
      "; end\r\n");
  EXPECT_EQ(UpdateRegText(before, kArdo, "dwInstrumentIPAddress", DwordValue(0x0a000001)), expected);
}

struct FormCase {
  const char* what;
  SettingsValue value;
  std::string line;  // as written after "v"=
};

class WritesForm : public ::testing::TestWithParam<FormCase> {};

// Writes the value into an empty text, checks the exact form after "v"= and reads it back to the
// same type and bytes.
TEST_P(WritesForm, AndReadsItBack) {
  const FormCase& c = GetParam();
  const auto text = UpdateRegText("", kArdo, "v", c.value);
  ASSERT_TRUE(text) << c.what;
  EXPECT_EQ(text->substr(text->find("\"v\"=") + 4), c.line + "\r\n") << c.what;
  const auto document = ParseRegText(*text);
  ASSERT_TRUE(document) << c.what;
  const auto back = Lookup(*document, "v");
  ASSERT_TRUE(back) << c.what;
  EXPECT_TRUE(Same(*back, c.value)) << c.what;
}

// Only a string with a single terminating NUL and no line break fits the quoted form, since the
// reader has no escape for a line break; any other string data, even empty, goes out as hex(1).
// Likewise dword: takes exactly four bytes, so two bytes go out as hex(4).
INSTANTIATE_TEST_SUITE_P(
    Cases, WritesForm,
    ::testing::Values(
        FormCase{"text with escapes", StringValue(u"C:\\x \"y\""), "\"C:\\\\x \\\"y\\\"\""},
        FormCase{"text beyond ASCII", StringValue(u"\u00e9\U0001F600"), "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        FormCase{"text with a line break", StringValue(u"a\nb"), "hex(1):61,00,0a,00,62,00,00,00"},
        FormCase{"text without terminator", Value(SettingsValueType::kString, {0x61, 0}), "hex(1):61,00"},
        FormCase{"text with NUL inside", Value(SettingsValueType::kString, {0x61, 0, 0, 0, 0x62, 0, 0, 0}),
                 "hex(1):61,00,00,00,62,00,00,00"},
        FormCase{"string with no data", Value(SettingsValueType::kString, {}), "hex(1):"},
        FormCase{"number", DwordValue(0xc6336402), "dword:c6336402"},
        FormCase{"number of 2 bytes", Value(SettingsValueType::kDword, {1, 2}), "hex(4):01,02"},
        FormCase{"expandable", Value(SettingsValueType::kExpandString, {0x25, 0, 0, 0}), "hex(2):25,00,00,00"},
        FormCase{"multi", Value(SettingsValueType::kMultiString, {0x61, 0, 0, 0, 0, 0}),
                 "hex(7):61,00,00,00,00,00"},
        FormCase{"big-endian", Value(SettingsValueType::kDwordBigEndian, {0xc6, 0x33, 0x64, 0x02}),
                 "hex(5):c6,33,64,02"},
        FormCase{"64-bit", Value(SettingsValueType::kQword, {1, 2, 3, 4, 5, 6, 7, 8}),
                 "hex(b):01,02,03,04,05,06,07,08"},
        FormCase{"binary", Value(SettingsValueType::kBinary, {0x00, 0xff}), "hex:00,ff"}));

// 300 bytes at about three characters each cannot fit in three 80-column lines. With a
// 100-character name the first line must overrun 80 columns, so only that first line may.
TEST(UpdateRegText, FoldsLongHexListsWithinEightyColumnsAndReadsThemBack) {
  SettingsValue big{SettingsValueType::kBinary, {}};
  for (int i = 0; i < 300; ++i) big.data.push_back(static_cast<std::uint8_t>(i));
  for (const std::string& name : {std::string("v"), std::string(100, 'n')}) {
    const auto text = UpdateRegText(kExample, kArdo, name, big);
    ASSERT_TRUE(text);
    std::size_t lines = 0;
    // The walk follows the value from its name line along trailing backslashes; it splits on CR LF
    // because the example uses CR LF and the update keeps it.
    std::size_t start = text->find("\"" + name + "\"=hex:");
    ASSERT_NE(start, std::string::npos);
    while (start < text->size()) {
      const std::size_t end = text->find("\r\n", start);
      const std::string line = text->substr(start, end - start);
      if (line.size() > 80) {
        EXPECT_EQ(lines, 0u) << "only a long name may overrun: " << line;
      }
      ++lines;
      if (line.back() != '\\') break;
      start = end + 2;
    }
    EXPECT_GT(lines, 3u);
    const auto document = ParseRegText(*text);
    ASSERT_TRUE(document);
    const auto back = Lookup(*document, name.c_str());
    ASSERT_TRUE(back);
    EXPECT_TRUE(Same(*back, big));
    // The rest of the example must still read as before.
    EXPECT_TRUE(Lookup(*document, "strInstrumentName"));
  }
}

// The folded value spans several lines; setting the original string again must remove all of them
// and give back the example byte for byte.
TEST(UpdateRegText, ReplacingAFoldedValueTakesAllItsLines) {
  SettingsValue big{SettingsValueType::kBinary, std::vector<std::uint8_t>(100, 0xab)};
  const auto folded = UpdateRegText(kExample, kArdo, "strInstrumentName", big);
  ASSERT_TRUE(folded);
  EXPECT_EQ(UpdateRegText(*folded, kArdo, "strInstrumentName", StringValue(u"QX1")), kExample);
}

// Refused: names with a line break, a NUL or invalid UTF-8, an empty key, a key beginning with
// "-", which would read as a deletion, and a key containing CR.
TEST(UpdateRegText, RefusesNamesAndKeysItCannotWriteBack) {
  EXPECT_FALSE(UpdateRegText(kExample, kArdo, "a\nb", DwordValue(1)));
  EXPECT_FALSE(UpdateRegText(kExample, kArdo, std::string("a\0b", 3), DwordValue(1)));
  EXPECT_FALSE(UpdateRegText(kExample, kArdo, "\xC3(", DwordValue(1)));
  EXPECT_FALSE(UpdateRegText(kExample, "", "v", DwordValue(1)));
  EXPECT_FALSE(UpdateRegText(kExample, "-HKEY_CURRENT_USER\\X", "v", DwordValue(1)));
  EXPECT_FALSE(UpdateRegText(kExample, "HKEY_CURRENT_USER\\X\r", "v", DwordValue(1)));
}

// The empty name is written as @, the form the reader takes for the unnamed value.
TEST(UpdateRegText, WritesTheUnnamedValueAsAt) {
  const auto text = UpdateRegText("", kArdo, "", StringValue(u"d"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\r\n@=\"d\"\r\n"), std::string::npos);
}

}  // namespace
