// The output file over CreateFileW/WriteFile: a new file only, every byte written or a
// reason, names and paths of any length the file system takes, and the final name given in
// one step that replaces a file only when asked to.
#include "platform/output_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as binary. If the file cannot be opened, the stream is already failed and
// the result is an empty string.
std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OutputFile, WritesEveryByteAndCloses) {
  testnet::TempDir dir;
  const fs::path file = dir.path() / "part.tmp";
  std::string error;
  platform::OutputFile out = platform::OutputFile::CreateNew(file, &error);
  ASSERT_TRUE(out.is_open()) << error;
  // 300000 bytes of the pattern i*7, cut to one byte each, so a dropped or repeated chunk shows up
  // as a mismatch.
  std::vector<std::uint8_t> bytes(300000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(out.Write(bytes.data(), bytes.size(), &error)) << error;
  ASSERT_TRUE(out.Close(&error)) << error;
  // A successful Close leaves the file no longer open.
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(Contents(file), std::string(bytes.begin(), bytes.end()));
}

TEST(OutputFile, AnExistingNameIsNeverOpenedAndTheReasonNamesTheCall) {
  testnet::TempDir dir;
  const fs::path file = dir.path() / "logs.zip";
  // Creates the file beforehand, so CreateNew meets a name that is already in use.
  std::ofstream(file, std::ios::binary) << "keep me";
  std::string error;
  platform::OutputFile out = platform::OutputFile::CreateNew(file, &error);
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(error.rfind("CreateFileW: ", 0), 0u) << error;
  EXPECT_EQ(Contents(file), "keep me");
  // Writing to a file that never opened fails, and Close then reports success because nothing is
  // open.
  EXPECT_FALSE(out.Write(reinterpret_cast<const std::uint8_t*>("x"), 1, &error));
  EXPECT_TRUE(out.Close(&error));  // nothing open: nothing to report
}

TEST(OutputFile, MovedFileKeepsItsHandleAndTheOldOneIsEmpty) {
  testnet::TempDir dir;
  std::string error;
  platform::OutputFile first = platform::OutputFile::CreateNew(dir.path() / "a", &error);
  ASSERT_TRUE(first.is_open()) << error;
  platform::OutputFile second(std::move(first));
  // The moved-from file reports not open; the new file owns the handle and writes through it.
  EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): that is the point
  ASSERT_TRUE(second.Write(reinterpret_cast<const std::uint8_t*>("ab"), 2, &error)) << error;
  ASSERT_TRUE(second.Close(&error)) << error;
  EXPECT_EQ(Contents(dir.path() / "a"), "ab");
}

TEST(OutputFile, ATakenNameIsToldApartFromAMissingFolder) {
  testnet::TempDir dir;
  std::ofstream(dir.path() / "logs.zip", std::ios::binary) << "keep me";
  std::string error;
  bool taken = false;
  // The third argument tells whether the name already exists, as distinct from a creation that
  // failed for another reason.
  platform::OutputFile out = platform::OutputFile::CreateNew(dir.path() / "logs.zip", &error, &taken);
  EXPECT_FALSE(out.is_open());
  EXPECT_TRUE(taken) << error;
  // A missing parent folder fails with taken false, yet with the same CreateFileW prefix, so only
  // the flag tells the two cases apart.
  out = platform::OutputFile::CreateNew(dir.path() / "missing" / "logs.zip", &error, &taken);
  EXPECT_FALSE(out.is_open());
  EXPECT_FALSE(taken);
  EXPECT_EQ(error.rfind("CreateFileW: ", 0), 0u) << error;
  // MaxNameLength reports 255 for the file system under the temporary directory.
  EXPECT_EQ(platform::MaxNameLength(dir.path()), 255u);
}

// A name of 255 units, and a path far beyond the 260 characters of MAX_PATH: both are
// taken, so a temporary name beside a long final name is never refused for its length.
TEST(OutputFile, LongNamesAndLongPathsAreCreatedPlacedAndRemoved) {
  testnet::TempDir dir;
  fs::path folder = dir.path();
  // Three nested folders of 100 characters each are created through LongFileName, because the full
  // path soon passes what plain names allow.
  for (int i = 0; i < 3; ++i) {
    folder /= std::wstring(100, static_cast<wchar_t>(L'a' + i));
    ASSERT_TRUE(CreateDirectoryW(platform::LongFileName(folder).c_str(), nullptr)) << i;
  }
  // The name is 1 + 236 + 13 + 5 = 255 units: the leading dot, the run of n, ".0123456789ab" and
  // ".part".
  const fs::path from = folder / (L"." + std::wstring(236, L'n') + L".0123456789ab.part");  // 255 units
  // 251 + 4 = 255 units, so the final name is also as long as the file system allows.
  const fs::path to = folder / (std::wstring(251, L'n') + L".zip");
  // Three 100-unit folders alone push the path past 300 characters.
  ASSERT_GT(to.native().size(), 300u);
  std::string error;
  platform::OutputFile out = platform::OutputFile::CreateNew(from, &error);
  ASSERT_TRUE(out.is_open()) << error;
  ASSERT_TRUE(out.Write(reinterpret_cast<const std::uint8_t*>("PK"), 2, &error)) << error;
  ASSERT_TRUE(out.Close(&error)) << error;
  // false asks PlaceFile not to replace; the target does not exist, so the file is placed.
  const platform::Placement placed = platform::PlaceFile(from, to, false);
  EXPECT_EQ(placed.result, platform::PlaceResult::kPlaced) << placed.error;
  // Read back through the long-name form, because the path is longer than 260 characters.
  EXPECT_EQ(Contents(platform::LongFileName(to)), "PK");
  EXPECT_TRUE(platform::RemoveFile(to, &error)) << error;
  // A second removal fails, and the reason names DeleteFileW.
  EXPECT_FALSE(platform::RemoveFile(to, &error));
  EXPECT_EQ(error.rfind("DeleteFileW: ", 0), 0u) << error;
  EXPECT_EQ(platform::LongFileName(to).native().rfind(L"\\\\?\\", 0), 0u);
}

TEST(PlaceFile, ReplacesOnlyWhenAskedToAndReportsAMissingSource) {
  testnet::TempDir dir;
  const fs::path from = dir.path() / "logs.zip.part";
  const fs::path to = dir.path() / "logs.zip";
  std::ofstream(from, std::ios::binary) << "new";
  std::ofstream(to, std::ios::binary) << "old contents";
  // Without permission to replace, an existing target gives kNameTaken and both files are left as
  // they were.
  platform::Placement placed = platform::PlaceFile(from, to, false);
  EXPECT_EQ(placed.result, platform::PlaceResult::kNameTaken) << placed.error;
  EXPECT_EQ(Contents(to), "old contents");
  EXPECT_EQ(Contents(from), "new");
  // With permission, the source replaces the target and no longer exists under its old name.
  placed = platform::PlaceFile(from, to, true);
  ASSERT_EQ(placed.result, platform::PlaceResult::kPlaced) << placed.error;
  EXPECT_EQ(Contents(to), "new");
  EXPECT_FALSE(fs::exists(from));
  // The source is now gone, so the call fails with kFailed, the reason names MoveFileExW, and the
  // target is unchanged.
  placed = platform::PlaceFile(from, to, true);
  EXPECT_EQ(placed.result, platform::PlaceResult::kFailed);
  EXPECT_EQ(placed.error.rfind("MoveFileExW: ", 0), 0u) << placed.error;
  EXPECT_EQ(Contents(to), "new");
}

}  // namespace
