/*
 * Tests the identification steps: splitting dotted text, reading a clamped decimal, the log-upload
 * gate, two version queries over a ScriptedLink, the console request and the connection line. The
 * query tests queue replies, query once per reply and check both the version struct and the
 * recorded requests.
 */
#include "tool/identification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scripted_link.h"

namespace {

using tool::ConsoleVersion;
using tool::SoftwareVersion;

// Zero-filled reply with text at offset; text past size is cut, and the zero fill ends the text
// unless it reaches the last byte.
std::vector<std::uint8_t> ReplyWithText(std::size_t size, std::size_t offset, const std::string& text) {
  std::vector<std::uint8_t> reply(size, 0);
  for (std::size_t i = 0; i < text.size() && offset + i < size; ++i) {
    reply[offset + i] = static_cast<std::uint8_t>(text[i]);
  }
  return reply;
}

// SplitDotted leaves pointers into the NUL-terminated buffer, so parts are copied before it goes
// away; the array's extra slot holds the closing null entry.
std::vector<std::string> Split(std::string text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* parts[tool::kMaxDottedParts + 1];
  const int n = tool::SplitDotted(buffer.data(), parts);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(parts[i]);
  EXPECT_EQ(parts[n], nullptr) << "the list is closed by an empty entry";
  return out;
}

// Separators are skipped before the first part and after each dot; splitting stops at the ninth
// part, which keeps the rest, dots included.
TEST(SplitDotted, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
      {"4.110.2", {"4", "110", "2"}},
      {"4.110.2\r\n", {"4", "110", "2\r\n"}},  // only the separators after a dot are skipped
      {": 4.110.2", {"4", "110", "2"}},
      {"\r\n 4. 110.:2", {"4", "110", "2"}},
      {"4.110.", {"4", "110", ""}},
      {"4.110", {"4", "110"}},
      {"", {""}},
      {"abc", {"abc"}},
      {"1.2.3.4.5.6.7.8.9.10.11", {"1", "2", "3", "4", "5", "6", "7", "8", "9.10.11"}},
      {"..", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text), c.parts) << c.text;
}

// Leading blanks and a sign are read, a non-digit ends the number, no digits gives 0, and
// out-of-range values clamp to the int32 ends.
TEST(DecimalValue, Cases) {
  struct Case {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"110", 110},
      {"  42x", 42},
      {"+7", 7},
      {"-3", -3},
      {"", 0},
      {"x1", 0},
      {"2\r\n", 2},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"99999999999999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::DecimalValue(c.text), c.value) << c.text;
}

// Majors above 4 pass; under 4, minor 107 needs patch 8, 108 never passes, 109 needs patch 3 and
// 110 up pass; lower majors, even negative, fail.
TEST(SupportsLogUpload, Gate) {
  struct Case {
    SoftwareVersion v;
    bool supported;
  } cases[] = {
      {{5, 0, 0}, true},     {{4, 106, 99}, false}, {{4, 107, 7}, false},   {{4, 107, 8}, true},
      {{4, 108, 0}, false},  {{4, 108, 99}, false}, {{4, 109, 2}, false},   {{4, 109, 3}, true},
      {{4, 110, 0}, true},   {{4, 200, 0}, true},   {{3, 999, 999}, false}, {{0, 0, 0}, false},
      {{-1, 200, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool::SupportsLogUpload(c.v), c.supported) << c.v.major << "." << c.v.minor << "." << c.v.patch;
  }
}

// An empty third part, as in "4.110.", gives patch 0; two parts leave v alone, and the one request
// is the byte 0x02.
TEST(QuerySoftwareVersion, ParsesTheTextAtItsOffset) {
  struct Case {
    std::string text;
    SoftwareVersion expected;
  } cases[] = {
      {"4.107.8", {4, 107, 8}}, {": 4.110.2\r\n", {4, 110, 2}},
      {"4.110.", {4, 110, 0}},  {"4.110", {0, 0, 0}},  // two parts leave the version alone
      {"", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    testlink::ScriptedLink link;
    link.AddReply(ReplyWithText(tool::kInfoReplyCapacity, tool::kInfoVersionOffset, c.text));
    SoftwareVersion v;
    tool::QuerySoftwareVersion(link, v);
    EXPECT_EQ(v.major, c.expected.major) << c.text;
    EXPECT_EQ(v.minor, c.expected.minor) << c.text;
    EXPECT_EQ(v.patch, c.expected.patch) << c.text;
    ASSERT_EQ(link.requests().size(), 1u);
    EXPECT_EQ(link.requests()[0], std::vector<std::uint8_t>{0x02});
  }
}

TEST(QuerySoftwareVersion, UnusableRepliesKeepTheEarlierVersion) {
  testlink::ScriptedLink link;
  link.AddFailure(ilink::kCannotReadResponse);
  link.AddReply(ReplyWithText(tool::kInfoReplyCapacity + 1, tool::kInfoVersionOffset, "5.0.0"));
  link.AddReply(ReplyWithText(tool::kInfoReplyCapacity, tool::kInfoVersionOffset, "5.1"));
  SoftwareVersion v{4, 110, 2};
  // The three outcomes are consumed in order: a read failure, a reply one byte over capacity and a
  // two-part text; none changes v.
  for (int i = 0; i < 3; ++i) tool::QuerySoftwareVersion(link, v);
  EXPECT_EQ(v.major, 4);
  EXPECT_EQ(v.minor, 110);
  EXPECT_EQ(v.patch, 2);
}

TEST(QuerySoftwareVersion, TextRunningToTheEndOfTheBufferIsStillTerminated) {
  testlink::ScriptedLink link;
  std::string text = "4.110.";
  // The text ends exactly at the capacity, so no zero byte follows it; the long run of sevens
  // clamps to INT32_MAX.
  text.append(tool::kInfoReplyCapacity - tool::kInfoVersionOffset - text.size(), '7');
  link.AddReply(ReplyWithText(tool::kInfoReplyCapacity, tool::kInfoVersionOffset, text));
  SoftwareVersion v;
  tool::QuerySoftwareVersion(link, v);
  EXPECT_EQ(v.major, 4);
  EXPECT_EQ(v.minor, 110);
  EXPECT_EQ(v.patch, 2147483647);  // clamped
}

// Exactly two parts are taken; request bytes 2 and 3 carry a tick and go unchecked, and bytes 4
// and 5 hold 5, the count of payload bytes ver\r\0 from offset 6.
TEST(QueryConsoleVersion, SendsVerAndTakesExactlyTwoParts) {
  struct Case {
    std::string text;
    ConsoleVersion expected;
  } cases[] = {
      {"2.15", {2, 15}},
      {"2.15.1", {7, 7}},  // three parts: unchanged
      {"2", {7, 7}},
      {"\r\n1.5\r\n", {1, 5}},
  };
  for (const auto& c : cases) {
    testlink::ScriptedLink link;
    link.AddReply(ReplyWithText(tool::kConsoleReplyCapacity, tool::kConsoleVersionOffset, c.text));
    ConsoleVersion v{7, 7};
    tool::QueryConsoleVersion(link, v);
    EXPECT_EQ(v.major, c.expected.major) << c.text;
    EXPECT_EQ(v.minor, c.expected.minor) << c.text;
    ASSERT_EQ(link.requests().size(), 1u);
    const auto& r = link.requests()[0];
    ASSERT_EQ(r.size(), tool::kConsoleRequestSize);
    EXPECT_EQ(r[0], 0x0C);
    EXPECT_EQ(r[1], 0x00);
    EXPECT_EQ(r[4], 5);
    EXPECT_EQ(r[5], 0);
    EXPECT_EQ(std::memcmp(r.data() + 6, "ver\r\0", 5), 0);
  }
}

TEST(QueryConsoleVersion, OverlongReplyLeavesTheVersion) {
  testlink::ScriptedLink link;
  link.AddReply(ReplyWithText(tool::kConsoleReplyCapacity + 1, tool::kConsoleVersionOffset, "2.15"));
  // A default ConsoleVersion reads 0.0, so that result shows the overlong reply changed nothing.
  ConsoleVersion v;
  tool::QueryConsoleVersion(link, v);
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 0);
}

TEST(ConsoleRequest, CarriesTheLow16BitsOfTheTick) {
  std::uint8_t r[tool::kConsoleRequestSize];
  // Of 0x12345678 only 0x5678 is kept, low byte first.
  tool::EncodeConsoleVersionRequest(0x12345678u, r);
  EXPECT_EQ(r[2], 0x78);
  EXPECT_EQ(r[3], 0x56);
}

TEST(FormatConnectionText, Cases) {
  // The address prints most significant byte first, the software minor pads to three digits and
  // the console minor to two, and a null name prints as (null).
  EXPECT_EQ(tool::FormatConnectionText("QX1", 0xC0A8000Cu, {4, 110, 2}, {1, 5}),
            "Connected to QX1 at 192.168.0.12 - [v4.110.2  v1.05]");
  EXPECT_EQ(tool::FormatConnectionText(nullptr, 0, {0, 0, 0}, {0, 0}),
            "Connected to (null) at 0.0.0.0 - [v0.000.0  v0.00]");
  EXPECT_EQ(tool::FormatConnectionText("", 0xC6336402u, {5, 7, 1}, {2, 15}),
            "Connected to  at 198.51.100.2 - [v5.007.1  v2.15]");
}

}  // namespace
