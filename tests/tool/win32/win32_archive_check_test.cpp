// The zlib-based archive check of the Windows build, on archives written here: stored and
// deflated entries, and the kinds of damage a download can leave.
#include "tool/archive_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, as zip fields are little-endian; values above 0xFFFF lose their high
// bits.
void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
// Writes a 32-bit value as two little-endian halves, low half first.
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// Gives the raw deflate stream that zip method 8 stores, with no zlib header or trailer, at the
// highest compression level.
Bytes Deflate(const std::string& text) {
  z_stream stream{};
  // A negative window size asks zlib for a raw stream; a failure here only marks the test as
  // failed, so the helper still returns.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the worst-case output size, so one Z_FINISH call always fits and no output
  // loop is needed.
  Bytes out(deflateBound(&stream, static_cast<uLong>(text.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually produced.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct Member {
  std::string name;
  std::string text;
  bool deflated;
};

// A zip archive as an instrument writes one: local headers and data, then the directory.
Bytes Archive(const std::vector<Member>& members) {
  Bytes file;
  Bytes directory;
  for (const Member& m : members) {
    // Stored members keep the text as is, and deflated ones hold the compressed bytes; the CRC
    // below is always taken over the uncompressed text.
    const Bytes data = m.deflated ? Deflate(m.text) : Bytes(m.text.begin(), m.text.end());
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.text.data()), static_cast<uInt>(m.text.size())));
    // The local header's offset is taken before it is written, for the directory entry to point
    // back to it.
    const auto offset = static_cast<std::uint32_t>(file.size());
    const unsigned method = m.deflated ? 8 : 0;
    // The local header is 30 bytes (4+2+2+2+4+4+4+4+2+2) followed by the name; the offsets in the
    // damage test rely on this count.
    Put32(file, 0x04034b50);
    Put16(file, 20);
    Put16(file, 0);
    Put16(file, method);
    Put32(file, 0);  // time and date
    Put32(file, crc);
    Put32(file, static_cast<std::uint32_t>(data.size()));
    Put32(file, static_cast<std::uint32_t>(m.text.size()));
    Put16(file, static_cast<unsigned>(m.name.size()));
    Put16(file, 0);
    file.insert(file.end(), m.name.begin(), m.name.end());
    file.insert(file.end(), data.begin(), data.end());

    // Each directory entry is 46 bytes before its name, and its CRC field starts 16 bytes in
    // (4+2+2+2+2+4).
    Put32(directory, 0x02014b50);
    Put16(directory, 20);
    Put16(directory, 20);
    Put16(directory, 0);
    Put16(directory, method);
    Put32(directory, 0);
    Put32(directory, crc);
    Put32(directory, static_cast<std::uint32_t>(data.size()));
    Put32(directory, static_cast<std::uint32_t>(m.text.size()));
    Put16(directory, static_cast<unsigned>(m.name.size()));
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, 0);
    Put32(directory, offset);
    directory.insert(directory.end(), m.name.begin(), m.name.end());
  }
  // The directory begins right after the last member's data; the end record needs this offset.
  const auto directoryOffset = static_cast<std::uint32_t>(file.size());
  file.insert(file.end(), directory.begin(), directory.end());
  // The 22-byte end record gives the entry count twice (this disk and total), the directory size
  // and its offset, and no comment.
  Put32(file, 0x06054b50);
  Put16(file, 0);
  Put16(file, 0);
  Put16(file, static_cast<unsigned>(members.size()));
  Put16(file, static_cast<unsigned>(members.size()));
  Put32(file, static_cast<std::uint32_t>(directory.size()));
  Put32(file, directoryOffset);
  Put16(file, 0);
  return file;
}

std::string LogText(int i) {
  std::string text;
  // The 400 repeated lines give text of many hundred bytes that deflate compresses well; `i` makes
  // each member's text differ.
  for (int line = 0; line < 400; ++line) {
    text += "2026-12-16 10:00:0" + std::to_string(line % 10) + " pump " + std::to_string(i) + " ok\n";
  }
  return text;
}

std::vector<Member> ThreeLogs() {
  // Names of 8, 8 and 12 bytes, with the stored member second; the damage test computes byte
  // positions from these lengths.
  return {{"log0.txt", LogText(0), true}, {"log1.txt", LogText(1), false}, {"sub/log2.txt", LogText(2), true}};
}

void Write(const fs::path& file, const Bytes& bytes) {
  // Binary mode with trunc, so the bytes on disk are exactly `bytes` with no newline translation.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CheckArchive, StoredAndDeflatedEntriesOfAnIntactArchivePass) {
  testnet::TempDir dir;
  const fs::path file = dir.path() / "logs.zip";
  Write(file, Archive(ThreeLogs()));
  const auto check = tool::CheckArchive(file);
  EXPECT_TRUE(check.intact) << check.problem;
  EXPECT_EQ(check.entries, 3u);
  // The check reports the size of the whole file, not the sum of the entries.
  EXPECT_EQ(check.bytes, fs::file_size(file));
}

TEST(CheckArchive, AnEmptyArchiveIsIntactWithNoEntries) {
  testnet::TempDir dir;
  const fs::path file = dir.path() / "empty.zip";
  // With no members the file is only the 22-byte end record.
  Write(file, Archive({}));
  const auto check = tool::CheckArchive(file);
  EXPECT_TRUE(check.intact) << check.problem;
  EXPECT_EQ(check.entries, 0u);
}

TEST(CheckArchive, DamageIsReportedAndTheFileLeftAsItWas) {
  const Bytes good = Archive(ThreeLogs());
  // 30-byte local header plus the 8-byte name "log0.txt" reaches log0's data; 20 more lands inside
  // its deflated bytes.
  const std::size_t firstData = 30 + 8 + 20;  // inside log0.txt's compressed data
  const std::size_t storedData = [&] {      // inside log1.txt, which is stored
    const Bytes first = Archive({ThreeLogs()[0]});
    // The one-member archive minus its end record (22), directory entry (46) and name (8) is where
    // log1's local header starts in the full archive; then header (30) and name (8) reach its
    // text, and 100 more lands inside it.
    return first.size() - 22 - 46 - 8 + 30 + 8 + 100;
  }();
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"flipped compressed byte", [&] { Bytes b = good; b[firstData] ^= 0x55; return b; }()},
      {"flipped stored byte", [&] { Bytes b = good; b[storedData] ^= 0x01; return b; }()},
      {"wrong CRC in the directory", [&] {
         Bytes b = good;
         // Stepping back over the end record and three directory entries with their 8, 8 and
         // 12-byte names reaches the first entry, whose CRC field is at +16.
         const std::size_t directory = b.size() - 22 - (46 * 3 + 8 + 8 + 12);
         b[directory + 16] ^= 0xFF;
         return b;
       }()},
      {"local name differs", [&] { Bytes b = good; b[30] = 'X'; return b; }()},
      {"not a zip", Bytes(1000, 'x')},
      {"empty file", Bytes{}},
  };
  // Each case gets its own folder, so one case's file never affects the next.
  for (const auto& c : cases) {
    testnet::TempDir dir;
    const fs::path file = dir.path() / "logs.zip";
    Write(file, c.bytes);
    const auto check = tool::CheckArchive(file);
    EXPECT_FALSE(check.intact) << c.what;
    EXPECT_FALSE(check.problem.empty()) << c.what;
    // Compares the bytes after the check with those written, so a check that repaired or truncated
    // the file would fail here.
    EXPECT_EQ(Read(file), c.bytes) << c.what << ": the check must not change the file";
  }
}

TEST(CheckArchive, AMissingFileIsReported) {
  testnet::TempDir dir;
  // The missing folder means the file cannot be opened at all.
  const auto check = tool::CheckArchive(dir.path() / "no-such-folder" / "logs.zip");
  EXPECT_FALSE(check.intact);
  EXPECT_NE(check.problem.find("cannot read"), std::string::npos) << check.problem;
}

}  // namespace
