/*
 * Builds zip archives in memory, byte by byte, with every multi-byte field written little-endian
 * by Put16 and Put32. Archive writes each member as a local header followed by its stored or
 * raw-deflated data. At the same time it gathers a directory entry for that member in a separate
 * buffer, recording the offset where the header began. PutEnd then appends that directory and the
 * end record that points back to it. ExpandingArchive uses the same writers but lists one deflated
 * entry many times, every listing pointing at offset 0.
 */
#include "tests/support/zip_builder.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testzip {

namespace {

// Appends the low 16 bits of v, low byte first, as zip fields are stored; 0x1234 goes out as 0x34
// then 0x12.
void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
// The low half goes first, so 0x12345678 goes out as 78 56 34 12.
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// Compresses the whole text in one Z_FINISH call into a buffer sized by deflateBound. The negative
// window bits give raw deflate with no zlib header or trailer, which is the form a method-8 zip
// entry holds.
Bytes Deflate(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  Bytes out(deflateBound(&stream, static_cast<uLong>(text.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  // total_out is the count of compressed bytes actually written; the unused rest of the
  // bound-sized buffer is dropped.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// One listing: its local header (with the data after it) and its directory entry.
struct Listing {
  std::string name;
  // The zip method code: 8 for deflated data, 0 for stored.
  unsigned method;
  // CRC-32 of the uncompressed text, which is what a reader compares after inflating or copying
  // the data.
  std::uint32_t crc;
  std::uint32_t compressedSize;
  std::uint32_t size;
  // Where this listing's local header starts, counted from the first byte of the file; the
  // directory entry sends a reader there.
  std::uint32_t localOffset;
};

// Writes the 30-byte fixed part of a local header, then the name. Flags, time, date and
// extra-field length are zero, so the entry's data starts right after the name.
void PutLocalHeader(Bytes& file, const Listing& l) {
  Put32(file, 0x04034b50);
  Put16(file, 20);
  Put16(file, 0);
  Put16(file, l.method);
  Put32(file, 0);  // time and date
  Put32(file, l.crc);
  Put32(file, l.compressedSize);
  Put32(file, l.size);
  Put16(file, static_cast<unsigned>(l.name.size()));
  Put16(file, 0);
  file.insert(file.end(), l.name.begin(), l.name.end());
}

// Writes the 46-byte fixed part of a directory entry, then the name. Its method, CRC and sizes
// repeat the local header's. Comment, disk, attributes and extra length are all zero.
void PutDirectoryEntry(Bytes& directory, const Listing& l) {
  Put32(directory, 0x02014b50);
  Put16(directory, 20);
  Put16(directory, 20);
  Put16(directory, 0);
  Put16(directory, l.method);
  Put32(directory, 0);
  Put32(directory, l.crc);
  Put32(directory, l.compressedSize);
  Put32(directory, l.size);
  Put16(directory, static_cast<unsigned>(l.name.size()));
  Put16(directory, 0);
  Put16(directory, 0);
  Put16(directory, 0);
  Put16(directory, 0);
  Put32(directory, 0);
  Put32(directory, l.localOffset);
  directory.insert(directory.end(), l.name.begin(), l.name.end());
}

// The directory offset is file.size() before the directory goes in. So this must run once, after
// every local header and its data are already in file. The end record it appends is 22 bytes.
void PutEnd(Bytes& file, std::size_t entries, const Bytes& directory) {
  const auto directoryOffset = static_cast<std::uint32_t>(file.size());
  file.insert(file.end(), directory.begin(), directory.end());
  Put32(file, 0x06054b50);
  Put16(file, 0);
  Put16(file, 0);
  // The same count goes in as the entries on this disk and the total, truncated to 16 bits;
  // ExpandingArchive keeps it at or below 65535.
  Put16(file, static_cast<unsigned>(entries));
  Put16(file, static_cast<unsigned>(entries));
  Put32(file, static_cast<std::uint32_t>(directory.size()));
  Put32(file, directoryOffset);
  Put16(file, 0);
}

}  // namespace

// With no members the result is just the 22-byte end record, with zero entries and a directory
// offset of 0.
Bytes Archive(const std::vector<Member>& members) {
  Bytes file;
  Bytes directory;
  for (const Member& m : members) {
    const Bytes data = m.deflated ? Deflate(m.text) : Bytes(m.text.begin(), m.text.end());
    // localOffset is file.size() before the header is written, which is exactly where this
    // member's header begins.
    const Listing listing{m.name,
                          m.deflated ? 8u : 0u,
                          static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.text.data()),
                                                           static_cast<uInt>(m.text.size()))),
                          static_cast<std::uint32_t>(data.size()),
                          static_cast<std::uint32_t>(m.text.size()),
                          static_cast<std::uint32_t>(file.size())};
    PutLocalHeader(file, listing);
    file.insert(file.end(), data.begin(), data.end());
    PutDirectoryEntry(directory, listing);
  }
  PutEnd(file, members.size(), directory);
  return file;
}

// For any single-digit i each line is 30 bytes: 19 up to the varying digit, 6 for " pump ", 1 for
// i and 4 for " ok\n". That makes 12000 bytes, the same length for i = 0, 1 and 2.
std::string LogText(int i) {
  std::string text;
  for (int line = 0; line < 400; ++line) {
    text += "2026-12-16 10:00:0" + std::to_string(line % 10) + " pump " + std::to_string(i) + " ok\n";
  }
  return text;
}

std::vector<Member> ThreeLogs() {
  // Names of 8, 8 and 12 bytes, which the tests' offset arithmetic relies on.
  return {{"log0.txt", LogText(0), true}, {"log1.txt", LogText(1), false}, {"sub/log2.txt", LogText(2), true}};
}

Bytes ExpandingArchive(std::uint32_t expandedMiB, std::uint32_t entries) {
  // Below 4096, expandedMiB << 20 still fits the 32-bit size field, and at most 65535 entries fit
  // the 16-bit counts of the end record.
  if (expandedMiB == 0 || expandedMiB >= 4096 || entries == 0 || entries > 0xFFFF) {
    throw std::invalid_argument("ExpandingArchive: 1..4095 MiB, 1..65535 entries");
  }
  // One MiB of zeros compressed after a full flush does not depend on what came before,
  // so the block repeated N times and an empty final block inflate to N MiB of zeros.
  const Bytes zeros(1u << 20, 0);
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The 64 bytes over deflateBound leave room for what the full flush adds. If the buffer were
  // still short, input would stay unconsumed and the avail_in check below throws.
  Bytes block(deflateBound(&stream, static_cast<uLong>(zeros.size())) + 64);
  stream.next_in = const_cast<Bytef*>(zeros.data());
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = block.data();
  stream.avail_out = static_cast<uInt>(block.size());
  if (deflate(&stream, Z_FULL_FLUSH) != Z_OK || stream.avail_in != 0) throw std::runtime_error("deflate");
  // Keeps only the bytes the flush wrote: the buffer size minus what stayed free.
  block.resize(block.size() - stream.avail_out);
  // With no input left, Z_FINISH emits only the closing block. If it did not fit in 64 bytes,
  // deflate would not return Z_STREAM_END and the call throws.
  Bytes last(64);
  stream.next_out = last.data();
  stream.avail_out = static_cast<uInt>(last.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  last.resize(last.size() - stream.avail_out);
  deflateEnd(&stream);

  // crc32_combine joins two CRCs given the second piece's length. Folding the one-MiB CRC in
  // expandedMiB - 1 times gives the CRC of the whole run without scanning expandedMiB MiB of
  // zeros.
  const auto oneMiB = static_cast<uLong>(crc32(0, zeros.data(), static_cast<uInt>(zeros.size())));
  uLong crc = oneMiB;
  for (std::uint32_t i = 1; i < expandedMiB; ++i)
    crc = crc32_combine(crc, oneMiB, static_cast<z_off_t>(zeros.size()));

  Bytes data;
  for (std::uint32_t i = 0; i < expandedMiB; ++i) data.insert(data.end(), block.begin(), block.end());
  data.insert(data.end(), last.begin(), last.end());

  // Offset 0 is right because the single local header is the file's first bytes. The 64-bit shift
  // keeps expandedMiB MiB from overflowing before the cast; for 2 it gives 2097152.
  const Listing listing{"zeros.log",
                        8u,
                        static_cast<std::uint32_t>(crc),
                        static_cast<std::uint32_t>(data.size()),
                        static_cast<std::uint32_t>(std::uint64_t{expandedMiB} << 20),
                        0};
  Bytes file;
  PutLocalHeader(file, listing);
  file.insert(file.end(), data.begin(), data.end());
  Bytes directory;
  // Every copy is 46 + 9 bytes and points at the same header, so a reader that inflates each entry
  // inflates the same data entries times.
  for (std::uint32_t i = 0; i < entries; ++i) PutDirectoryEntry(directory, listing);
  PutEnd(file, entries, directory);
  return file;
}

void WriteBytes(const std::filesystem::path& file, const Bytes& bytes) {
  // trunc drops any earlier contents, so writing a shorter archive to a path used before leaves
  // none of the old bytes behind.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Binary mode reads the file's raw bytes with no newline translation.
Bytes ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testzip
