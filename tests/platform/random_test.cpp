#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(StrongRandomBytes, FillsTheWholeBufferWithFreshBytes) {
  // Large enough that a source handing out short reads has to be asked again.
  std::vector<std::uint8_t> first(1u << 20, 0);
  std::vector<std::uint8_t> second(first.size(), 0);
  ASSERT_TRUE(platform::StrongRandomBytes(first.data(), first.size()));
  ASSERT_TRUE(platform::StrongRandomBytes(second.data(), second.size()));
  EXPECT_NE(first, second);
  // An unfilled tail would stay zero; 4096 zero bytes in a row from a real source are
  // out of the question.
  const std::vector<std::uint8_t> tail(first.end() - 4096, first.end());
  EXPECT_FALSE(std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(StrongRandomBytes, EmptyRequestSucceedsAndNullBufferFails) {
  std::uint8_t byte = 0;
  EXPECT_TRUE(platform::StrongRandomBytes(&byte, 0));
  EXPECT_FALSE(platform::StrongRandomBytes(nullptr, 16));
}

}  // namespace
