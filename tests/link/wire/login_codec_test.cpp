/*
 * Tests the login request codec and the loading of its 256-byte table. Each request is built with
 * a fixed table and a fixed random half, then checked byte by byte at fixed offsets: a first byte
 * of 0xF0, 32 table-mapped bytes, the 32 random bytes, two zero-padded 64-byte text fields and a
 * 4-byte little-endian address, 197 bytes in all. ProofMatches is checked against the same table,
 * a changed table, a corrupted byte and bad inputs. Table loading is tested three ways: from an
 * explicit path, from beside the executable, and from a share directory relative to a copy of this
 * program run as a child process.
 */
#include "link/wire/login_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "link/wire/login_table.h"
#include "platform/process.h"
#include "tests/support/netns.h"

namespace {

using ilink::login::LoginTable;

// Maps each index i to 255 - i, so mapped values are easy to predict: index 8 maps to 247. Because
// this table is not the identity, the scrambled half always differs from the random half.
LoginTable ReversedTable() {
  LoginTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(255 - i);
  return table;
}

std::vector<std::uint8_t> Request(const LoginTable& table, const char* name, const char* host,
                                  std::uint32_t address) {
  // Fixed random half: byte k is k*7+1, so byte 0 is 1 and byte 2 is 15. The layout test
  // recomputes these same values.
  std::uint8_t random[ilink::login::kProofHalf];
  for (std::size_t k = 0; k < sizeof(random); ++k) random[k] = static_cast<std::uint8_t>(k * 7 + 1);
  // Prefilled with 0xEE so the padding checks prove the encoder writes zeros into every unused
  // byte instead of leaving the buffer's prior contents.
  std::vector<std::uint8_t> out(ilink::login::kRequestSize, 0xEE);
  ilink::login::EncodeRequest(table, random, name, host, address, out.data());
  return out;
}

std::string Field(const std::vector<std::uint8_t>& request, std::size_t offset) {
  // Reads a NUL-terminated string from the offset. It relies on the encoder's zero padding to stop
  // inside the 64-byte field.
  return std::string(reinterpret_cast<const char*>(request.data() + offset));
}

TEST(LoginRequest, LaysOutEveryFieldAt197Bytes) {
  const LoginTable table = ReversedTable();
  const std::vector<std::uint8_t> request = Request(table, "QX1", "lab-pc", 0xA9FE0A01);
  EXPECT_EQ(request[0], 0xF0);
  for (std::size_t k = 0; k < 32; ++k) {
    const auto random = static_cast<std::uint8_t>(k * 7 + 1);
    EXPECT_EQ(request[33 + k], random) << k;
    // The first half holds the table applied to each random byte. For k = 1 the random byte is 8,
    // and the reversed table gives 247.
    EXPECT_EQ(request[1 + k], table[random]) << k;
  }
  EXPECT_EQ(Field(request, 65), "QX1");
  EXPECT_EQ(Field(request, 129), "lab-pc");
  // Fields start at 65 and 129. The checks run from just past each string (3 and 6 characters) up
  // to the start of the next field.
  for (std::size_t i = 65 + 3; i < 129; ++i) EXPECT_EQ(request[i], 0) << "name field rest " << i;
  for (std::size_t i = 129 + 6; i < 193; ++i) EXPECT_EQ(request[i], 0) << "host field rest " << i;
  // 169.254.10.1 in host order, little-endian: the last dotted component first.
  EXPECT_EQ(request[193], 0x01);
  EXPECT_EQ(request[194], 0x0A);
  EXPECT_EQ(request[195], 0xFE);
  EXPECT_EQ(request[196], 0xA9);
}

TEST(LoginRequest, CutsLongNamesTo63AndLeavesAbsentOnesZero) {
  const std::string longName(80, 'n');
  // A null host and a zero address are accepted, and the host field must then stay all zero.
  const std::vector<std::uint8_t> request = Request(ReversedTable(), longName.c_str(), nullptr, 0);
  // An 80-character name keeps 63 characters, which leaves byte 65+63 for the terminating zero
  // inside the 64-byte field.
  EXPECT_EQ(Field(request, 65), std::string(63, 'n'));
  EXPECT_EQ(request[65 + 63], 0);
  for (std::size_t i = 129; i < 193; ++i) EXPECT_EQ(request[i], 0) << i;
}

TEST(LoginProof, MatchesOnlyTheTableAppliedToTheRandomHalf) {
  const LoginTable table = ReversedTable();
  std::vector<std::uint8_t> request = Request(table, "QX1", "pc", 1);
  EXPECT_TRUE(ilink::login::ProofMatches(table, request.data(), request.size()));

  LoginTable other = table;
  // Flipping the low bit of the entry that the first random byte maps through changes only the
  // expected value of proof byte 1, and that alone must fail the match.
  other[request[33]] ^= 0x01;
  EXPECT_FALSE(ilink::login::ProofMatches(other, request.data(), request.size()));

  request[32] ^= 0x80;  // last scrambled byte
  EXPECT_FALSE(ilink::login::ProofMatches(table, request.data(), request.size()));
  // Restores the byte so the next two failures come only from the length and null checks.
  request[32] ^= 0x80;
  // 64 bytes cover the first byte and the scrambled half but stop one byte short of the end of the
  // random half, so there is nothing to verify against.
  EXPECT_FALSE(ilink::login::ProofMatches(table, request.data(), 64)) << "too short for the proof";
  EXPECT_FALSE(ilink::login::ProofMatches(table, nullptr, 197));
}

class LoginTableFile : public ::testing::Test {
 protected:
  // Writes size bytes, where byte i is i*3 truncated to 8 bits. Each file is named after its size,
  // so each case gets its own file in the temporary directory.
  std::filesystem::path Write(std::size_t size) {
    const std::filesystem::path file = dir_.path() / ("table-" + std::to_string(size) + ".bin");
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 3));
    return file;
  }
  testnet::TempDir dir_;
};

TEST_F(LoginTableFile, LoadsExactly256Bytes) {
  std::string error;
  const auto table = ilink::LoadLoginTableFrom(Write(256), &error);
  ASSERT_TRUE(table.has_value()) << error;
  // Byte 100 must read 300 mod 256, which is 44. This shows the file is taken byte for byte in
  // order.
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ((*table)[i], static_cast<std::uint8_t>(i * 3));
}

TEST_F(LoginTableFile, RefusesMissingAndWrongSizedFilesWithAReason) {
  struct Case {
    std::filesystem::path file;
    const char* says;
  } const cases[] = {
      {dir_.path() / "absent.bin", "missing"},
      {Write(0), "256"},
      {Write(255), "256"},
      {Write(257), "256"},
      {dir_.path(), "missing"},  // a folder is no table
  };
  // Each refusal must give its reason (missing, or the required size 256) and include the file's
  // name.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ilink::LoadLoginTableFrom(c.file, &error).has_value()) << c.file;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find(c.file.filename().string()), std::string::npos) << error;
  }
}

TEST(LoginTableInstalled, IsFoundBesideTheProgram) {
  // The build puts login-table.bin beside every program and test.
  std::string error;
  const auto table = ilink::LoadLoginTable(&error);
  ASSERT_TRUE(table.has_value()) << error;
  // Loads the file by explicit path beside the running executable and expects identical contents.
  // This shows the default lookup reaches that copy.
  const auto beside = ilink::LoadLoginTableFrom(platform::ExecutablePath()->parent_path() /
                                                    ilink::kLoginTableFileName,
                                                &error);
  ASSERT_TRUE(beside.has_value()) << error;
  EXPECT_EQ(*table, *beside);
}

// Run by the next test in a copy of this program: loads the table the installed way and
// checks its first byte against the one the parent wrote (or that there is none).
TEST(LoginTableChild, LoadsWhatTheParentLaidOut) {
  const char* expect = std::getenv("TRESSEL_TEST_TABLE_FIRST_BYTE");
  // Skips in a normal run, so only the child process started by the parent test checks anything.
  if (expect == nullptr) GTEST_SKIP() << "only run by LoginTableInstalled";
  std::string error;
  const auto table = ilink::LoadLoginTable(&error);
  if (std::string(expect) == "none") {
    EXPECT_FALSE(table.has_value());
    // When the lookup fails, the message must name the share directory that was searched.
    EXPECT_NE(error.find("share/tressel"), std::string::npos) << error;
  } else {
    ASSERT_TRUE(table.has_value()) << error;
    // The expected first byte arrives as decimal text in the environment variable.
    EXPECT_EQ((*table)[0], std::stoi(expect));
  }
}

TEST(LoginTableInstalled, IsFoundInShareTresselRelativeToTheProgram) {
  testnet::TempDir dir;
  // Builds a bin and share layout in a temporary directory and copies only this test binary into
  // bin, so no table sits beside the copy. That leaves the relative share lookup as the only way
  // to find one.
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::create_directories(dir.path() / "share" / "tressel");
  const std::filesystem::path copy = dir.path() / "bin" / "login_codec_test";
  std::filesystem::copy_file(*platform::ExecutablePath(), copy);
  // Restricts the copy to running the child test.
  const std::string filter = "--gtest_filter=LoginTableChild.*";

  {
    // First run, before any table exists under share: the child expects loading to fail. The scope
    // restores the environment before the second run.
    testnet::ScopedEnv env("TRESSEL_TEST_TABLE_FIRST_BYTE", "none");
    std::string output;
    EXPECT_TRUE(testnet::RunProgram({copy.string(), filter}, &output)) << output;
  }
  {
    // Writes 256 bytes whose first byte is 200. The scope closes and flushes the file before the
    // child reads it.
    std::ofstream out(dir.path() / "share" / "tressel" / "login-table.bin", std::ios::binary);
    for (int i = 0; i < 256; ++i) out.put(static_cast<char>(200 - i));
  }
  testnet::ScopedEnv env("TRESSEL_TEST_TABLE_FIRST_BYTE", "200");
  std::string output;
  EXPECT_TRUE(testnet::RunProgram({copy.string(), filter}, &output)) << output;
  // A skipped child also exits successfully, so this requires one test to have actually passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
