#include "tool/display_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ForDisplay, EscapesControlBytesAndKeepsEverythingElse) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  } const cases[] = {
      {"plain", "QX1 at 198.51.100.2", "QX1 at 198.51.100.2"},
      {"empty", "", ""},
      {"a terminal title and a screen clear",
       "Q\x1b]0;owned\x07X\x1b[2J", "Q\\x1b]0;owned\\x07X\\x1b[2J"},
      {"line breaks and tabs", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {"NUL and the ends of the control range", std::string("\x00\x01\x1f\x20", 4), "\\x00\\x01\\x1f "},
      {"DEL", "a\x7f" "b", "a\\x7fb"},
      {"UTF-8 stays", "Q\xC5\x81X \xE2\x82\xAC", "Q\xC5\x81X \xE2\x82\xAC"},
      {"high bytes stay, even alone", "\x80\x9b\xff", "\x80\x9b\xff"},
      {"a backslash is shown as itself", "C:\\Logs\\x1b", "C:\\Logs\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool::ForDisplay(c.text), c.shown) << c.what;
}

}  // namespace
