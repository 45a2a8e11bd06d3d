// The output file over CreateFileW/WriteFile: a new file only, every byte written or a
// reason, and the final name replaced in one step.
#include "platform/output_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;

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
  std::vector<std::uint8_t> bytes(300000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(out.Write(bytes.data(), bytes.size(), &error)) << error;
  ASSERT_TRUE(out.Close(&error)) << error;
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(Contents(file), std::string(bytes.begin(), bytes.end()));
}

TEST(OutputFile, AnExistingNameIsNeverOpenedAndTheReasonNamesTheCall) {
  testnet::TempDir dir;
  const fs::path file = dir.path() / "logs.zip";
  std::ofstream(file, std::ios::binary) << "keep me";
  std::string error;
  platform::OutputFile out = platform::OutputFile::CreateNew(file, &error);
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(error.rfind("CreateFileW: ", 0), 0u) << error;
  EXPECT_EQ(Contents(file), "keep me");
  EXPECT_FALSE(out.Write(reinterpret_cast<const std::uint8_t*>("x"), 1, &error));
  EXPECT_TRUE(out.Close(&error));  // nothing open: nothing to report
}

TEST(OutputFile, MovedFileKeepsItsHandleAndTheOldOneIsEmpty) {
  testnet::TempDir dir;
  std::string error;
  platform::OutputFile first = platform::OutputFile::CreateNew(dir.path() / "a", &error);
  ASSERT_TRUE(first.is_open()) << error;
  platform::OutputFile second(std::move(first));
  EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): that is the point
  ASSERT_TRUE(second.Write(reinterpret_cast<const std::uint8_t*>("ab"), 2, &error)) << error;
  ASSERT_TRUE(second.Close(&error)) << error;
  EXPECT_EQ(Contents(dir.path() / "a"), "ab");
}

TEST(ReplaceFile, ReplacesAnExistingFileWholeAndReportsAMissingSource) {
  testnet::TempDir dir;
  const fs::path from = dir.path() / "logs.zip.part";
  const fs::path to = dir.path() / "logs.zip";
  std::ofstream(from, std::ios::binary) << "new";
  std::ofstream(to, std::ios::binary) << "old contents";
  std::string error;
  ASSERT_TRUE(platform::ReplaceFile(from, to, &error)) << error;
  EXPECT_EQ(Contents(to), "new");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_FALSE(platform::ReplaceFile(from, to, &error));
  EXPECT_EQ(error.rfind("MoveFileExW: ", 0), 0u) << error;
  EXPECT_EQ(Contents(to), "new");
}

}  // namespace
