#include "tool/output_name.h"

#include <gtest/gtest.h>

#include <system_error>

#include "tests/support/netns.h"

namespace {

TEST(ArchivePathFor, ReplacesOnlyTheLastExtension) {
  struct Case {
    const char* chosen;
    const char* saved;
  } cases[] = {
      {"/data/logs.txt", "/data/logs.zip"},
      {"/data/logs", "/data/logs.zip"},
      {"/data/logs.tar.gz", "/data/logs.tar.zip"},
      {"/data/logs.zip", "/data/logs.zip"},
      {"/data/logs.ZIP", "/data/logs.zip"},
      {"/data/v1.2/logs", "/data/v1.2/logs.zip"},  // a dot in a folder name is not an extension
      {"logs.", "logs.zip"},
      {"relative/QX1 logs.txt", "relative/QX1 logs.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::ArchivePathFor(c.chosen).string(), c.saved) << c.chosen;
}

TEST(ContainingFolder, IsTheParentOfTheSavedFile) {
  EXPECT_EQ(tool::ContainingFolder("/data/logs.zip"), std::filesystem::path("/data"));
  EXPECT_EQ(tool::ContainingFolder("/logs.zip"), std::filesystem::path("/"));
  EXPECT_EQ(tool::ContainingFolder("logs.zip"), std::filesystem::current_path());
}

// The folder of a relative name needs the current folder, which may have been removed
// meanwhile: that is no reason to end the program.
TEST(ContainingFolder, AMissingCurrentFolderGivesTheNamesOwnFolder) {
  const std::filesystem::path previous = std::filesystem::current_path();
  {
    testnet::TempDir dir;
    std::filesystem::current_path(dir.path());
    std::error_code ec;
    std::filesystem::remove(dir.path(), ec);
    if (ec) {
      std::filesystem::current_path(previous);
      GTEST_SKIP() << "the current folder cannot be removed here: " << ec.message();
    }
    EXPECT_EQ(tool::ContainingFolder("sub/logs.zip"), std::filesystem::path("sub"));
    EXPECT_EQ(tool::ContainingFolder("logs.zip"), std::filesystem::path("."));
  }
  std::filesystem::current_path(previous);
}

}  // namespace
