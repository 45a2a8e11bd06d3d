// The Documents known folder, as the shell gives it (Wine: the prefix's user folder).
#include "platform/documents_folder.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

TEST(DocumentsFolder, IsTheUsersDocumentsKnownFolder) {
  const std::filesystem::path folder = platform::DocumentsFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(folder.is_absolute()) << folder;
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_directory(folder, ec)) << folder;
  EXPECT_EQ(folder.filename(), std::filesystem::path("Documents")) << folder;
}

}  // namespace
