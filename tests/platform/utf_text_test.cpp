/*
 * Tests the conversions in platform::utf between UTF-8 bytes and UTF-16 units. Decoding accepts
 * only well-formed UTF-8 and returns false for anything else. Encoding joins each surrogate pair
 * into one four-byte sequence and treats a lone surrogate according to the LoneSurrogates choice.
 * Each test is driven by a table of labelled cases, and the label is printed when a case fails.
 */
#include "platform/utf_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::utf::DecodeUtf8;
using platform::utf::EncodeUtf8;
using platform::utf::LoneSurrogates;

// Folds DecodeUtf8's boolean result and output argument into an optional. A refusal becomes
// nullopt and so never compares equal to any expected units.
std::optional<std::u16string> Decoded(const std::string& bytes) {
  std::u16string out;
  if (!DecodeUtf8(bytes, out)) return std::nullopt;
  return out;
}

TEST(DecodeUtf8, WellFormedTextBecomesUtf16Units) {
  struct Case {
    const char* what;
    std::string bytes;
    std::u16string units;
  } const cases[] = {
      {"empty", "", u""},
      {"ASCII", "QX1-lab", u"QX1-lab"},
      {"two bytes, lowest", "\xC2\x80", u"\u0080"},
      {"two bytes", "\xC5\x81", u"\u0141"},
      {"three bytes, lowest", "\xE0\xA0\x80", u"\u0800"},
      {"three bytes, below the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"three bytes, above the surrogates", "\xEE\x80\x80", u"\uE000"},
      {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"the last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00e9\u20ac\U0001F600z"},
  };
  // The cases cover the lowest and highest value of each sequence length and both sides of the
  // surrogate range.
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.bytes), c.units) << c.what;
}

// NUL is refused as well, so decoded text never holds an embedded zero unit.
TEST(DecodeUtf8, RefusesEverythingThatIsNotWellFormed) {
  struct Case {
    const char* what;
    std::string bytes;
  } const cases[] = {
      {"NUL", std::string("a\0b", 3)},
      {"a lone continuation byte", "\x80"},
      {"a lead byte without its continuation", "\xC3("},
      {"cut off at the end", "\xE2\x82"},
      {"overlong two bytes", "\xC0\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF"},
      {"overlong four bytes", "\xF0\x80\x80\xAF"},
      {"an encoded high surrogate", "\xED\xA0\x80"},
      {"an encoded low surrogate", "\xED\xBF\xBF"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"a five-byte lead", "\xF8\x88\x80\x80\x80"},
      {"0xFF", "\xFF"},
  };
  // Every case must make DecodeUtf8 return false.
  for (const Case& c : cases) EXPECT_FALSE(Decoded(c.bytes)) << c.what;
}

TEST(EncodeUtf8, PairsBecomeOneCodePointAndLoneSurrogatesAreRefusedOrKept) {
  std::string out;
  // kRefuse succeeds here because the only surrogates present form a correct pair.
  ASSERT_TRUE(EncodeUtf8(u"a\u00e9\u20ac\U0001F600", out, LoneSurrogates::kRefuse));
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");

  struct Case {
    std::u16string units;
    std::string kept;  // each lone unit in a three-byte form of its own
  } const cases[] = {
      {u"x\xD800", "x\xED\xA0\x80"},
      {u"\xDC00y", "\xED\xB0\x80y"},
      {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},  // the wrong order is no pair
  };
  // Each lone-surrogate case must fail under kRefuse, and under kKeep must encode each unit as its
  // own three-byte form. The decoder refuses that form, so the kept bytes cannot be read back.
  for (const Case& c : cases) {
    std::string refused;
    EXPECT_FALSE(EncodeUtf8(c.units, refused, LoneSurrogates::kRefuse));
    std::string kept;
    EXPECT_TRUE(EncodeUtf8(c.units, kept, LoneSurrogates::kKeep));
    EXPECT_EQ(kept, c.kept);
    EXPECT_FALSE(Decoded(kept)) << "not UTF-8 that reads back";
  }
}

TEST(EncodeUtf8, RoundTripsEveryKindOfCodePoint) {
  const std::u16string text = u"A\u007f\u0080\u07ff\u0800\uffff\U00010000\U0010FFFF";
  std::string bytes;
  // The text holds the first and last values of each UTF-8 length, so the round trip crosses every
  // length boundary.
  ASSERT_TRUE(EncodeUtf8(text, bytes, LoneSurrogates::kRefuse));
  EXPECT_EQ(Decoded(bytes), text);
}

}  // namespace
