// The names beside the final one, and the archive file's life: created under a temporary
// name, given the final name or a free one beside it, removed when it is not kept.
#include "tool/archive_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;
using testfiles::FolderNames;
using testfiles::ReadFile;

// The file name's length in native code units: bytes where path characters are char, UTF-16 units
// where they are wchar_t.
std::size_t Units(const fs::path& name) { return name.filename().native().size(); }

TEST(ArchiveNames, TheTemporaryAndFreeNamesStayWithinTheLimit) {
  const fs::path folder = fs::path("data");
  // For logs.zip the temporary name adds a leading dot and ".0123456789ab.part", 19 units in all.
  EXPECT_EQ(tool::TemporaryNameFor(folder / "logs.zip", "0123456789ab", 255),
            folder / ".logs.zip.0123456789ab.part");
  EXPECT_EQ(tool::FreeNameFor(folder / "logs.zip", 1, 255), folder / "logs-1.zip");
  // FreeNameFor puts "-n" before the last extension only, so ".tar" stays part of the stem.
  EXPECT_EQ(tool::FreeNameFor(folder / "logs.tar.zip", 12, 255), folder / "logs.tar-12.zip");
  EXPECT_EQ(tool::FreeNameFor("logs.zip", 3, 255), fs::path("logs-3.zip"));
  // 236 + 19 = 255 fits the limit exactly, 237 is the first length that must be shortened, and 255
  // already fills the limit alone.
  for (std::size_t length : {200u, 236u, 237u, 240u, 255u}) {
    const fs::path target = folder / (std::string(length - 4, 'n') + ".zip");
    const fs::path temporary = tool::TemporaryNameFor(target, "0123456789ab", 255);
    EXPECT_LE(Units(temporary), 255u) << length;
    // Shortening removes from the end of the stem, so the name still begins with the dot and the
    // target's first characters.
    EXPECT_EQ(temporary.filename().string().rfind(".nnn", 0), 0u) << "still says whose it is";
    EXPECT_EQ(temporary.parent_path(), folder);
    const fs::path free = tool::FreeNameFor(target, 999, 255);
    EXPECT_LE(Units(free), 255u) << length;
    EXPECT_EQ(free.extension(), ".zip");
    EXPECT_EQ(free.stem().string().substr(free.stem().string().size() - 4), "-999");
  }
}

// A character of two units in the path's own form: é in UTF-8, 😀 in UTF-16.
template <typename Char>
std::basic_string<Char> TwoUnitCharacter();
// Only the specialization for fs::path::value_type is called on a given platform, hence
// maybe_unused on both.
template <>
[[maybe_unused]] std::string TwoUnitCharacter<char>() {
  return "\xC3\xA9";
}
template <>
[[maybe_unused]] std::wstring TwoUnitCharacter<wchar_t>() {
  return {wchar_t(0xD83D), wchar_t(0xDE00)};
}

TEST(ArchiveNames, AShortenedNameNeverEndsInsideACharacter) {
  fs::path::string_type name;
  // 125 characters of two units each make 250 units, and ".zip" brings the name to 254.
  for (int i = 0; i < 125; ++i) name += TwoUnitCharacter<fs::path::value_type>();
  fs::path target(name);
  target += ".zip";  // 254 units
  // With a limit of 254 the temporary name must lose 19 units (254 + 19 = 273). Cutting 19 would
  // split a character, so 20 go and the name is 253 units.
  for (std::size_t limit : {255u, 254u, 253u, 40u}) {
    const std::size_t temporary = Units(tool::TemporaryNameFor(target, "0123456789ab", limit));
    const std::size_t free = Units(tool::FreeNameFor(target, 7, limit));
    EXPECT_LE(temporary, limit);
    EXPECT_LE(free, limit);
    // The kept part of the name is whole characters: an even number of units besides
    // what the temporary name (19) and the free name ("-7.zip") add.
    EXPECT_EQ((temporary - 19) % 2, 0u) << limit;
    EXPECT_EQ((free - 6) % 2, 0u) << limit;
  }
}

class ArchiveFileTest : public ::testing::Test {
 protected:
  // Create, Write and Finish must run in this order. A failing ASSERT here returns only from this
  // helper, so the test goes on with the file in whatever state it reached.
  void Fill(tool::ArchiveFile& file, const std::string& text) {
    std::string error;
    ASSERT_TRUE(file.Create(&error)) << error;
    ASSERT_TRUE(file.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &error)) << error;
    ASSERT_TRUE(file.Finish(&error)) << error;
  }
  fs::path In(const std::string& name) const { return dir_.path() / name; }
  testnet::TempDir dir_;
};

TEST_F(ArchiveFileTest, ATakenNameGivesTheFirstFreeNameAndLeavesTheOthersAlone) {
  std::ofstream(In("logs.zip")) << "old";
  std::ofstream(In("logs-1.zip")) << "older";
  tool::ArchiveFile file(In("logs.zip"));
  Fill(file, "new");
  // Place(false) never replaces. logs.zip and logs-1.zip are taken, so the first free name is
  // logs-2.zip, and nameTaken reports that the name asked for was not used.
  const auto placed = file.Place(false);
  EXPECT_EQ(placed.result, platform::PlaceResult::kPlaced) << placed.error;
  EXPECT_TRUE(placed.nameTaken);
  EXPECT_EQ(placed.path, In("logs-2.zip"));
  EXPECT_EQ(ReadFile(In("logs.zip")), "old");
  EXPECT_EQ(ReadFile(In("logs-1.zip")), "older");
  EXPECT_EQ(ReadFile(In("logs-2.zip")), "new");
  // The expected list is in byte order, where '-' sorts before '.'.
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"logs-1.zip", "logs-2.zip", "logs.zip"}));
}

TEST_F(ArchiveFileTest, ReplacingWhenAllowedAndNothingLeftWhenNotPlaced) {
  std::ofstream(In("logs.zip")) << "old";
  {
    tool::ArchiveFile file(In("logs.zip"));
    Fill(file, "new");
    // Before Place the folder holds the old logs.zip and the temporary file.
    EXPECT_EQ(FolderNames(dir_.path()).size(), 2u) << "the temporary file beside it";
    // Place(true) may overwrite logs.zip, so the requested name is used and nameTaken stays false.
    const auto placed = file.Place(true);
    EXPECT_EQ(placed.result, platform::PlaceResult::kPlaced) << placed.error;
    EXPECT_FALSE(placed.nameTaken);
  }
  EXPECT_EQ(ReadFile(In("logs.zip")), "new");
  {
    tool::ArchiveFile file(In("logs.zip"));
    // Leaving this scope destroys an ArchiveFile that was never placed.
    Fill(file, "never placed");
  }
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"logs.zip"})
      << "the temporary file went with it";
}

}  // namespace
