/*
 * Tests conversion between dotted IPv4 text and a 32-bit number whose most significant byte is the
 * first component. ParseStrictDottedAddress gives an empty optional for anything but four decimal
 * components of 0 to 255 with nothing around them. DottedText formats the reverse.
 */
#include "link/wire/dotted_address.h"

#include <gtest/gtest.h>

namespace {

using ilink::DottedText;
using ilink::ParseStrictDottedAddress;

TEST(DottedAddress, StrictParserTakesFourComponentsAndNothingElse) {
  EXPECT_EQ(ParseStrictDottedAddress("0.0.0.0"), 0u);
  // One byte per component, most significant first: 169, 254, 10, 2 is A9 FE 0A 02.
  EXPECT_EQ(ParseStrictDottedAddress("169.254.10.2"), 0xA9FE0A02u);
  EXPECT_EQ(ParseStrictDottedAddress("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.256", "a.b.c.d", "1.2.3.4 ", "1234.1.1.1"}) {
    EXPECT_FALSE(ParseStrictDottedAddress(bad).has_value()) << bad;
  }
}

TEST(DottedAddress, TextPutsTheMostSignificantComponentFirst) {
  EXPECT_EQ(DottedText(0xC6336402u), "198.51.100.2");
  EXPECT_EQ(DottedText(0u), "0.0.0.0");
  EXPECT_EQ(DottedText(0xFFFFFFFFu), "255.255.255.255");
  static_assert(ilink::Ipv4Address(198, 51, 100, 2) == 0xC6336402u);
  for (const std::uint32_t address : {0xA9FE0A01u, 0x7F000001u, 0x0A000100u}) {
    EXPECT_EQ(ParseStrictDottedAddress(DottedText(address)), address);
  }
}

}  // namespace
