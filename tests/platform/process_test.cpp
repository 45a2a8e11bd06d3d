/*
 * Checks that ExecutablePath names this very test program: an absolute path to an existing regular
 * file called process_test.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

namespace {

TEST(ExecutablePath, NamesThisTestProgramByAnAbsolutePath) {
  const auto path = platform::ExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "process_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

}  // namespace
