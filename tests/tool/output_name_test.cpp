#include "tool/output_name.h"

#include <gtest/gtest.h>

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

}  // namespace
