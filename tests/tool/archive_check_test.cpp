#include "tool/archive_check.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;

// A real archive of `count` entries with compressible text.
void MakeArchive(const fs::path& file, int count) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  static std::vector<std::string> contents;
  contents.clear();
  contents.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string text;
    for (int line = 0; line < 400; ++line) text += "2026-12-16 10:00:0" + std::to_string(line % 10) + " pump " + std::to_string(i) + " ok\n";
    contents.push_back(std::move(text));
    zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, ("log" + std::to_string(i) + ".txt").c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

std::vector<char> ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& file, const std::vector<char>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(CheckArchive, AnIntactArchiveReportsItsEntriesAndSize) {
  testnet::TempDir dir;
  const fs::path file = dir.path() / "logs.zip";
  MakeArchive(file, 3);
  const auto check = tool::CheckArchive(file);
  EXPECT_TRUE(check.intact) << check.problem;
  EXPECT_EQ(check.entries, 3u);
  EXPECT_EQ(check.bytes, fs::file_size(file));
}

TEST(CheckArchive, AnEmptyArchiveIsIntactWithNoEntries) {
  testnet::TempDir dir;
  const fs::path file = dir.path() / "empty.zip";
  // The end-of-central-directory record alone.
  WriteAll(file, {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const auto check = tool::CheckArchive(file);
  EXPECT_TRUE(check.intact) << check.problem;
  EXPECT_EQ(check.entries, 0u);
}

TEST(CheckArchive, DamageIsReportedAndTheFileLeftAsItWas) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<char>&);
  } cases[] = {
      {"truncated", [](std::vector<char>& b) { b.resize(b.size() / 2); }},
      {"flipped data byte", [](std::vector<char>& b) { b[200] = static_cast<char>(b[200] ^ 0x55); }},
      {"not a zip", [](std::vector<char>& b) { b.assign(1000, 'x'); }},
      {"empty file", [](std::vector<char>& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    testnet::TempDir dir;
    const fs::path file = dir.path() / "logs.zip";
    MakeArchive(file, 2);
    auto bytes = ReadAll(file);
    c.damage(bytes);
    WriteAll(file, bytes);
    const auto check = tool::CheckArchive(file);
    EXPECT_FALSE(check.intact) << c.what;
    EXPECT_FALSE(check.problem.empty()) << c.what;
    EXPECT_EQ(ReadAll(file), bytes) << c.what << ": the check must not change the file";
  }
}

TEST(CheckArchive, AMissingFileIsReported) {
  const auto check = tool::CheckArchive("/nonexistent/folder/logs.zip");
  EXPECT_FALSE(check.intact);
  EXPECT_NE(check.problem.find("cannot read"), std::string::npos);
}

}  // namespace
