#include "tool/display_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row: what names it in a failure message, text is the input and shown is the exact expected
// output.
struct Case {
  const char* what;
  std::string text;
  std::string shown;
};

// EXPECT_EQ does not stop on failure, so every row in the half-open range is checked even after
// one fails.
void ExpectShown(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(tool::ForDisplay(c->text), c->shown) << c->what;
}

TEST(ForDisplay, EscapesControlBytesAndKeepsEverythingElse) {
  // Escapes use lowercase hex and space is the first byte kept; a backslash is not doubled, so the
  // last row returns unchanged.
  const Case cases[] = {
      {"plain", "QX1 at 198.51.100.2", "QX1 at 198.51.100.2"},
      {"empty", "", ""},
      {"a terminal title and a screen clear", "Q\x1b]0;owned\x07X\x1b[2J", "Q\\x1b]0;owned\\x07X\\x1b[2J"},
      {"line breaks and tabs", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {"NUL and the ends of the control range", std::string("\x00\x01\x1f\x20", 4), "\\x00\\x01\\x1f "},
      {"DEL",
       "a\x7f"
       "b",
       "a\\x7fb"},
      {"UTF-8 stays", "Q\xC5\x81X \xE2\x82\xAC", "Q\xC5\x81X \xE2\x82\xAC"},
      {"a backslash is shown as itself", "C:\\Logs\\x1b", "C:\\Logs\\x1b"},
  };
  ExpectShown(std::begin(cases), std::end(cases));
}

// An 8-bit terminal takes 0x9B for CSI and 0x9D for OSC, as ESC [ and ESC ]; a UTF-8
// terminal takes U+009B the same way.
TEST(ForDisplay, EscapesC1ControlsAsUtf8AndAsLoneBytes) {
  // A C1 code counts as UTF-8 only inside a well-formed sequence; after a truncated or overlong
  // lead, a surrogate or a lead past U+10FFFF, the lead stays and each 0x80–0x9F byte gets \xNN,
  // while such bytes inside a valid character stay.
  const Case cases[] = {
      {"CSI as UTF-8, clearing the screen",
       "Q\xC2\x9B"
       "2JX",
       "Q\\u009b2JX"},
      {"both ends of C1 as UTF-8", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
      {"the first character past C1 stays", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
      {"a lone CSI byte (8-bit text)",
       "Q\x9B"
       "2JX",
       "Q\\x9b2JX"},
      {"both ends of C1 as lone bytes", "\x80\x9f", "\\x80\\x9f"},
      {"OSC retitling an 8-bit terminal, ended by ST",
       "\x9D"
       "0;owned\x9C",
       "\\x9d0;owned\\x9c"},
      {"Latin-1 letters outside UTF-8 stay", "Q\xE9X\xFF", "Q\xE9X\xFF"},
      {"a truncated sequence: its lead stays, its C1 continuation is escaped", "\xE2\x80", "\xE2\\x80"},
      {"a truncated sequence before ASCII",
       "\xE2\x9B"
       "X",
       "\xE2\\x9bX"},
      {"an overlong form of ESC is no UTF-8", "\xC0\x9B", "\xC0\\x9b"},
      {"an overlong form of CSI is no UTF-8", "\xE0\x82\x9B", "\xE0\\x82\\x9b"},
      {"an encoded surrogate is no UTF-8", "\xED\xA0\x80", "\xED\xA0\\x80"},
      {"past U+10FFFF is no UTF-8", "\xF4\x90\x80\x80", "\xF4\\x90\\x80\\x80"},
      {"a three-byte character with a C1-range continuation stays",
       "\xE2\x80\x9C"
       "Q"
       "\xE2\x80\x9D",
       "\xE2\x80\x9C"
       "Q"
       "\xE2\x80\x9D"},
      {"four-byte characters stay", "\xF0\x9F\x94\xAC", "\xF0\x9F\x94\xAC"},
  };
  ExpectShown(std::begin(cases), std::end(cases));
}

// Bidirectional controls in a name turn the rest of the connection line around:
// "Connected to QX1<RLO> at ..." shows the address and versions backwards.
TEST(ForDisplay, EscapesTheBidirectionalControls) {
  const Case cases[] = {
      {"LRM and RLM", "Q\xE2\x80\x8EX\xE2\x80\x8F", "Q\\u200eX\\u200f"},
      {"the embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"the isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"the Arabic letter mark", "\xD8\x9C", "\\u061c"},
      {"an override in a connection line", "Connected to QX1\xE2\x80\xAE at 198.51.100.2",
       "Connected to QX1\\u202e at 198.51.100.2"},
      {"the neighbours stay: ZWJ and the en quad before, U+202F and U+206A after",
       "\xE2\x80\x8D\xE2\x80\x80\xE2\x80\xAF\xE2\x81\xAA", "\xE2\x80\x8D\xE2\x80\x80\xE2\x80\xAF\xE2\x81\xAA"},
      {"right-to-left letters stay", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
  };
  ExpectShown(std::begin(cases), std::end(cases));
}

// Whatever a single byte is, no byte that a terminal in any mode takes for a control
// reaches it.
TEST(ForDisplay, EveryByteValueAloneIsShownWithoutAControl) {
  // Only the absence of control bytes is checked, not an exact string; 0xE9 alone, for one, passes
  // through.
  for (int value = 0; value < 256; ++value) {
    const std::string shown = tool::ForDisplay(std::string(1, static_cast<char>(value)));
    for (const char c : shown) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE(byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F)) << "byte " << value;
    }
  }
}

}  // namespace
