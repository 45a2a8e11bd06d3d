/*
 * Checks that HumanBytes writes plain bytes below 1000, then decimal units with one decimal, or
 * two for gigabytes, rounded to nearest.
 */
#include "tool/words/byte_size.h"

#include <gtest/gtest.h>

namespace {

TEST(HumanBytes, OneUnitSystem) {
  const struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      {1500, "1.5 kB"},
      {999'949, "999.9 kB"},
      {12'300'000, "12.3 MB"},
      {2'500'000'000ull, "2.50 GB"},
      {536'862'719, "536.9 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::HumanBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
