// The archive check on archives written here byte by byte: stored and deflated entries,
// the kinds of damage a download can leave, and archives that expand without end. The same
// suite runs in the Linux and the Windows build, so the texts pinned here are the words of
// both.
#include "tool/archive_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using testzip::Bytes;
using tool::ArchiveState;

// Each Write uses the same path, logs.zip in the fixture's temporary folder, so a later archive
// overwrites the one before.
class CheckArchive : public ::testing::Test {
 protected:
  fs::path Write(const Bytes& bytes) {
    const fs::path file = dir_.path() / "logs.zip";
    testzip::WriteBytes(file, bytes);
    return file;
  }
  testnet::TempDir dir_;
};

TEST_F(CheckArchive, StoredAndDeflatedEntriesOfAnIntactArchivePass) {
  const fs::path file = Write(testzip::Archive(testzip::ThreeLogs()));
  const auto check = tool::CheckArchive(file);
  EXPECT_EQ(check.state, ArchiveState::kIntact) << check.problem;
  EXPECT_TRUE(check.intact);
  EXPECT_EQ(check.entries, 3u);
  EXPECT_EQ(check.bytes, fs::file_size(file));
  // The three logs have the same length, so examined equals three times one log's uncompressed
  // size: 36000 bytes.
  EXPECT_EQ(check.examined, 3 * testzip::LogText(0).size());
}

TEST_F(CheckArchive, AnEmptyArchiveIsIntactWithNoEntries) {
  // Archive({}) is only the 22-byte end record.
  const auto check = tool::CheckArchive(Write(testzip::Archive({})));
  EXPECT_TRUE(check.intact) << check.problem;
  EXPECT_EQ(check.entries, 0u);
}

TEST_F(CheckArchive, DamageIsReportedInTheSameWordsInEveryBuildAndTheFileLeftAsItWas) {
  const Bytes good = testzip::Archive(testzip::ThreeLogs());
  // The 30-byte local header plus the 8-byte name, then 20 bytes into log0.txt's deflate data.
  const std::size_t firstData = 30 + 8 + 20;  // inside log0.txt's compressed data
  const std::size_t storedData = [&] {        // inside log1.txt, which is stored
    const Bytes first = testzip::Archive({testzip::ThreeLogs()[0]});
    // Take the one-member archive and remove its end record (22), directory entry (46) and name
    // (8). What remains ends where log1.txt's local header starts in the full archive. Adding 30 +
    // 8 skips that header and name, and 100 more lands inside the stored text.
    return first.size() - 22 - 46 - 8 + 30 + 8 + 100;
  }();
  // Three 46-byte entries plus names of 8, 8 and 12 bytes sit before the 22-byte end record, so
  // this is the directory's first byte.
  const std::size_t directory = good.size() - 22 - (46 * 3 + 8 + 8 + 12);
  struct Case {
    const char* what;
    Bytes bytes;
    const char* problem;
  } cases[] = {
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
       "not a readable zip archive (Not a zip archive)"},
      {"flipped compressed byte",
       [&] {
         Bytes b = good;
         b[firstData] ^= 0x55;
         return b;
       }(),
       "entry log0.txt is damaged (Compressed data invalid)"},
      {"flipped stored byte",
       [&] {
         Bytes b = good;
         b[storedData] ^= 0x01;
         return b;
       }(),
       "entry log1.txt is damaged (CRC error)"},
      {"wrong CRC in the directory",
       [&] {
         Bytes b = good;
         // Byte 16 of a directory entry starts its CRC field, after the signature, two versions,
         // flags, method and time. Only the directory's copy changes here, yet log0.txt is
         // reported with a CRC error.
         b[directory + 16] ^= 0xFF;
         return b;
       }(),
       "entry log0.txt is damaged (CRC error)"},
      {"local name differs",
       [&] {
         Bytes b = good;
         // Offset 30 is the first byte of log0.txt's name in its local header. The message names
         // that entry by position, 1 for the first.
         b[30] = 'X';
         return b;
       }(),
       "entry 1 cannot be opened (its local header does not match the directory)"},
      {"directory moved",
       [&] {
         Bytes b = good;
         // The end record's last 6 bytes are the directory offset (4) and the comment length (2),
         // so this flips the offset's low byte.
         b[b.size() - 6] ^= 0x01;
         return b;
       }(),
       "not a readable zip archive (Central directory is not where the end record says)"},
      {"more entries than the directory holds",
       [&] {
         Bytes b = good;
         // The two entry counts sit 14 and 12 bytes from the end. Only their low bytes are set;
         // the high bytes stay 0.
         b[b.size() - 12] = 0x40;  // 64 entries on this disk and in all
         b[b.size() - 14] = 0x40;
         return b;
       }(),
       "not a readable zip archive (Zip archive inconsistent: more entries than the directory holds)"},
      {"not a zip", Bytes(1000, 'x'), "not a readable zip archive (Not a zip archive)"},
      {"empty file", Bytes{}, "not a readable zip archive (Not a zip archive)"},
  };
  // Each case is a file that opens, so every one must come out as kDamaged, never kUnreadable.
  for (const auto& c : cases) {
    const fs::path file = Write(c.bytes);
    const auto check = tool::CheckArchive(file);
    EXPECT_EQ(check.state, ArchiveState::kDamaged) << c.what;
    EXPECT_FALSE(check.intact) << c.what;
    EXPECT_EQ(check.problem, c.problem) << c.what;
    EXPECT_EQ(testzip::ReadBytes(file), c.bytes) << c.what << ": the check must not change the file";
  }
}

// The folder does not exist, so the file cannot be opened at all. That is kUnreadable, and the
// message must start with "cannot read " and contain the path.
TEST_F(CheckArchive, AMissingFileIsUnreadableNotDamaged) {
  const auto check = tool::CheckArchive(dir_.path() / "no-such-folder" / "logs.zip");
  EXPECT_EQ(check.state, ArchiveState::kUnreadable);
  EXPECT_FALSE(check.intact);
  // rfind with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(check.problem.rfind("cannot read ", 0), 0u) << check.problem;
  EXPECT_NE(check.problem.find("no-such-folder"), std::string::npos) << check.problem;
}

// 2 MiB of zeros listed 1000 times: about 4 KiB of archive that expands to 2000 MiB.
TEST_F(CheckArchive, AnArchiveThatExpandsWithoutEndStopsAtTheByteLimitAndIsNotCalledDamaged) {
  const fs::path file = Write(testzip::ExpandingArchive(2, 1000));
  tool::ArchiveCheckOptions options;
  // 5 MiB is 5,242,880 bytes, which the message shows as "5.2 MB". With the per-byte allowance at
  // zero, the limit does not grow with the archive's size.
  options.limits.baseBytes = 5u << 20;
  options.limits.bytesPerArchiveByte = 0;
  const auto check = tool::CheckArchive(file, options);
  EXPECT_EQ(check.state, ArchiveState::kNotFullyChecked) << check.problem;
  EXPECT_FALSE(check.intact);
  // Each entry expands to 2 MiB, so two whole entries (4 MiB) pass and the third is stopped part
  // way, once more than 5 MiB has been examined.
  EXPECT_GT(check.examined, 5u << 20);
  EXPECT_LE(check.examined, (5u << 20) + (64u << 10)) << "it stops within a block of the limit";
  char size[32];
  // The archive's size in decimal megabytes with one decimal, the way the message writes sizes.
  std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(fs::file_size(file)) / 1e6);
  EXPECT_EQ(check.problem,
            "not fully checked: the entries expand to more than 5.2 MB, the most examined for an "
            "archive of " +
                std::string(size) + "; 2 of 1000 entries checked");
}

TEST_F(CheckArchive, TheByteLimitGrowsWithTheArchiveSoARealArchiveIsCheckedWhole) {
  // With the limits every front end uses, the same archive passes when it is ordinary
  // (a log or two of a few MiB) and stops when it is crafted.
  const fs::path ordinary = Write(testzip::ExpandingArchive(64, 4));
  // Four listings of 64 MiB make 256 MiB to examine under the default limits.
  EXPECT_EQ(tool::CheckArchive(ordinary).state, ArchiveState::kIntact);
  tool::ArchiveCheckLimits limits;
  const std::uint64_t archive = fs::file_size(ordinary);
  // The per-byte allowance alone would not cover even one 64 MiB entry, so the base allowance is
  // what let it pass.
  EXPECT_LT(archive * limits.bytesPerArchiveByte, 64u << 20) << "the base allowance let it through";
  EXPECT_GE(limits.baseBytes, 1u << 30);
}

TEST_F(CheckArchive, StopsAtTheTimeLimit) {
  const fs::path file = Write(testzip::ExpandingArchive(2, 1000));
  // Each look at the clock finds a second more gone.
  testclock::ManualClock clock(0);
  // Every reading of the clock advances it 1000 ms, so the 5000 ms limit is passed after five
  // readings, before the first 2 MiB entry is done.
  clock.LookCosts(1000);
  tool::ArchiveCheckOptions options;
  options.clock = &clock;
  options.limits.timeMs = 5000;
  const auto check = tool::CheckArchive(file, options);
  EXPECT_EQ(check.state, ArchiveState::kNotFullyChecked) << check.problem;
  EXPECT_EQ(check.problem, "not fully checked: stopped after 5 s; 0 of 1000 entries checked");
  // At most five 64 KiB blocks may have been examined before the time ran out.
  EXPECT_LE(check.examined, 5u * (64u << 10));
}

TEST_F(CheckArchive, ACancelEndsItWithinABlock) {
  const fs::path file = Write(testzip::ExpandingArchive(2, 1000));
  // Cancelled before the check starts, so it must stop within the first block.
  std::atomic<bool> cancel{true};
  tool::ArchiveCheckOptions options;
  options.cancel = &cancel;
  const auto check = tool::CheckArchive(file, options);
  EXPECT_EQ(check.state, ArchiveState::kCancelled);
  EXPECT_EQ(check.problem, "not fully checked: cancelled");
  EXPECT_LE(check.examined, 64u << 10);
}

TEST_F(CheckArchive, DamageFoundBeforeALimitIsDamage) {
  Bytes bytes = testzip::ExpandingArchive(2, 1000);
  // Skips the 30-byte header and the 9-byte name "zeros.log", then goes 4 bytes into the deflate
  // data. Flipping the top bit there breaks the first block, long before any limit is near.
  bytes[30 + 9 + 4] ^= 0x80;  // inside the first compressed block
  const auto check = tool::CheckArchive(Write(bytes));
  EXPECT_EQ(check.state, ArchiveState::kDamaged) << check.problem;
}

}  // namespace
