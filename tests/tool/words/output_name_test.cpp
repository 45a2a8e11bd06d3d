/*
 * Checks how the archive's file name and folder are chosen. ArchivePathFor replaces only the last
 * extension of the chosen name with a lower-case .zip, or adds it when there is none.
 * ContainingFolder resolves a relative name against the current folder, but falls back to the
 * name's own parent, or ".", when that folder has been removed. DefaultArchiveName joins a
 * sanitized instrument name to a timestamp, and LocalDateTime gives that timestamp.
 */
#include "tool/words/output_name.h"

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
  // The chosen name is printed on failure, so a failing case shows which input it was.
  for (const auto& c : cases) EXPECT_EQ(tool::ArchivePathFor(c.chosen).string(), c.saved) << c.chosen;
}

TEST(ContainingFolder, IsTheParentOfTheSavedFile) {
  EXPECT_EQ(tool::ContainingFolder("/data/logs.zip"), std::filesystem::path("/data"));
  EXPECT_EQ(tool::ContainingFolder("/logs.zip"), std::filesystem::path("/"));
  // A relative name resolves against the current folder, so the result is absolute.
  EXPECT_EQ(tool::ContainingFolder("logs.zip"), std::filesystem::current_path());
}

// The folder of a relative name needs the current folder, which may have been removed
// meanwhile: that is no reason to end the program.
TEST(ContainingFolder, AMissingCurrentFolderGivesTheNamesOwnFolder) {
  // The current folder is process-wide; it is saved here and restored on every path out of the
  // test, or later tests would run in a removed folder.
  const std::filesystem::path previous = std::filesystem::current_path();
  {
    testnet::TempDir dir;
    std::filesystem::current_path(dir.path());
    std::error_code ec;
    // Some systems refuse to remove a folder that is in use; the test then restores the folder and
    // skips, as GTEST_SKIP returns at once.
    std::filesystem::remove(dir.path(), ec);
    if (ec) {
      std::filesystem::current_path(previous);
      GTEST_SKIP() << "the current folder cannot be removed here: " << ec.message();
    }
    EXPECT_EQ(tool::ContainingFolder("sub/logs.zip"), std::filesystem::path("sub"));
    // With no current folder, a bare name gives ".".
    EXPECT_EQ(tool::ContainingFolder("logs.zip"), std::filesystem::path("."));
  }
  // Restored after the TempDir's scope ends, so its cleanup finds its folder already gone.
  std::filesystem::current_path(previous);
}

// Both front ends name an archive so: the instrument's name never leaves the folder.
TEST(DefaultArchiveName, TheInstrumentsNameNeverLeavesTheFolder) {
  const struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"QX1", "QX1-20261217-021500.zip"},    {"QX/../1", "QX_.._1-20261217-021500.zip"},
      {"..", "i..-20261217-021500.zip"},     {".hidden", "i.hidden-20261217-021500.zip"},
      {"", "i-20261217-021500.zip"},         {"Q\x1b[2J", "Q__2J-20261217-021500.zip"},
      {"C:\\x", "C__x-20261217-021500.zip"}, {"caf\xC3\xA9", "caf__-20261217-021500.zip"},
  };
  // Each byte outside the kept set becomes an underscore, dots in the middle stay, and a name that
  // is empty or starts with a dot gets an "i" in front, so the file never lands in another folder
  // or hides.
  for (const auto& c : cases) EXPECT_EQ(tool::DefaultArchiveName(c.name, "20261217-021500"), c.file) << c.name;
}

TEST(LocalDateTime, IsTheDateAndTimeOfDayInFifteenCharacters) {
  const std::string text = tool::LocalDateTime(std::time(nullptr));
  // Eight digits, a dash at index 8, and six digits.
  ASSERT_EQ(text.size(), 15u) << text;
  EXPECT_EQ(text[8], '-') << text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 8) {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    }
  }
}

}  // namespace
