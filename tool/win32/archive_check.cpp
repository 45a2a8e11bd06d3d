// The archive check of the Windows build. Debian has no libzip for mingw-w64, so the zip
// structure is read here and every entry inflated with zlib: the end record (and its
// ZIP64 form), the central directory, each entry's local header against its directory
// entry, and each entry's size and CRC-32. The file is only ever read.
#include "tool/archive_check.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

namespace tool {

namespace {

// Record signatures, compared with the little-endian 32-bit value that Get32 reads at a record's
// first byte.
constexpr std::uint32_t kEndSignature = 0x06054b50u;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50u;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50u;
constexpr std::uint32_t kDirectorySignature = 0x02014b50u;
constexpr std::uint32_t kLocalSignature = 0x04034b50u;
// Lengths of the fixed part of each record before its variable name, extra field or comment; every
// field offset read below falls inside them, e.g. the end record's comment length sits at bytes
// 20-21 of its 22.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The end record's comment length is a 16-bit field, so the record starts at most 22 + 65535 bytes
// before the end of the file, and FindDirectory reads no more than that.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
// A directory larger than this is not an instrument's log archive; it is refused rather
// than read into memory.
constexpr std::uint64_t kMaxDirectorySize = 64u << 20;
// Only these two methods are inflated or copied; any other is reported as unsupported. Bit 0 of
// the general-purpose flags marks an encrypted entry, which is refused before its data is read.
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kEncryptedFlag = 0x0001;

// Little-endian readers: byte 0 is least significant, e.g. bytes 0x34 0x12 give 0x1234. Callers
// must make sure all 2, 4 or 8 bytes lie inside their buffer.
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

// Random-access reader over the archive; size_ is the size taken from the file system before
// opening, and every read is checked against it, so a field pointing beyond the file fails before
// any seek.
class Reader {
 public:
  Reader(const std::filesystem::path& path, std::uint64_t size) : in_(path, std::ios::binary), size_(size) {}
  bool open() const { return in_.is_open(); }
  std::uint64_t size() const { return size_; }
  // Exactly `length` bytes at `offset`, or false.
  bool Read(std::uint64_t offset, void* out, std::size_t length) {
    // Written as length > size_ - offset so that a large offset plus length cannot wrap around 64
    // bits. clear() drops a failure or end-of-file state left by an earlier short read, which
    // would otherwise make this seek and read fail as well.
    if (offset > size_ || length > size_ - offset) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
    // A file that shrank after its size was taken gives a short count here, and so false.
    return in_.gcount() == static_cast<std::streamsize>(length);
  }

 private:
  std::ifstream in_;
  std::uint64_t size_;
};

// Where the central directory lies and how many entries it claims, from the end record or its
// ZIP64 form.
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// One central directory entry; sizes and offset are 64-bit so that ZIP64 values can replace the
// 32-bit ones.
struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
};

std::string NotReadable(const std::string& why) { return "not a readable zip archive (" + why + ")"; }

// The end record: the last one whose comment reaches exactly to the end of the file.
std::optional<std::string> FindDirectory(Reader& file, Directory* directory) {
  if (file.size() < kEndSize) return NotReadable("Not a zip archive");
  // Only the tail can hold the end record: a 100-byte file is read whole, a 1,000,000-byte file
  // from byte 934443 (1000000 - 65557) onward.
  const std::uint64_t window = std::min<std::uint64_t>(file.size(), kEndSize + kMaxCommentSize);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(window));
  const std::uint64_t tailStart = file.size() - window;
  if (!file.Read(tailStart, tail.data(), tail.size())) return NotReadable("Read error");
  std::optional<std::size_t> found;
  // Scans backward from the last position where 22 bytes still fit (size - 22 down to 0), so the
  // candidate nearest the end wins; requiring the comment to end exactly at the file's end rejects
  // signature bytes that merely occur inside a comment or entry data.
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (Get32(&tail[at]) == kEndSignature && at + kEndSize + Get16(&tail[at + 20]) == tail.size()) {
      found = at;
      break;
    }
  }
  if (!found) return NotReadable("Not a zip archive");
  const std::uint8_t* end = &tail[*found];
  const std::uint64_t endOffset = tailStart + *found;
  // Both disk numbers must be 0 and the entries on this disk must equal the total, so only
  // single-file archives pass.
  if (Get16(end + 4) != 0 || Get16(end + 6) != 0 || Get16(end + 8) != Get16(end + 10)) {
    return NotReadable("Multi-disk zip archives not supported");
  }
  directory->entries = Get16(end + 10);
  directory->size = Get32(end + 12);
  directory->offset = Get32(end + 16);
  // The directory must end where the end record begins, or, for ZIP64, where the ZIP64 record
  // begins; this is checked after the branch below.
  std::uint64_t directoryEnd = endOffset;

  // A 16- or 32-bit field at its maximum means the real value is in the ZIP64 record, reached
  // through the locator that sits directly before the end record.
  const bool zip64 = directory->entries == 0xFFFF || directory->size == 0xFFFFFFFFu ||
                     directory->offset == 0xFFFFFFFFu;
  if (zip64) {
    std::array<std::uint8_t, kZip64LocatorSize> locator{};
    if (endOffset < kZip64LocatorSize || !file.Read(endOffset - kZip64LocatorSize, locator.data(), locator.size()) ||
        Get32(locator.data()) != kZip64LocatorSignature) {
      return NotReadable("Zip64 end of central directory locator missing");
    }
    // The locator holds the ZIP64 record's offset at byte 8, which must not lie after the locator;
    // the record's entry count, directory size and offset then replace the 32-bit values.
    const std::uint64_t recordOffset = Get64(&locator[8]);
    std::array<std::uint8_t, kZip64EndSize> record{};
    if (recordOffset > endOffset - kZip64LocatorSize || !file.Read(recordOffset, record.data(), record.size()) ||
        Get32(record.data()) != kZip64EndSignature) {
      return NotReadable("Zip64 end of central directory record missing");
    }
    directory->entries = Get64(&record[32]);
    directory->size = Get64(&record[40]);
    directory->offset = Get64(&record[48]);
    directoryEnd = recordOffset;
  }
  // The directory must fill exactly the space from its offset to the record that follows it, e.g.
  // offset 1000 with the end record at 1500 needs size 500; this also keeps ReadEntries' single
  // read inside the file.
  if (directory->offset > directoryEnd || directory->size != directoryEnd - directory->offset) {
    return NotReadable("Central directory is not where the end record says");
  }
  // Checked after placement and before ReadEntries allocates a buffer for the whole directory.
  if (directory->size > kMaxDirectorySize) return NotReadable("Central directory too large");
  return std::nullopt;
}

// Sizes and offset that the 32-bit fields mark as 0xFFFFFFFF come from the ZIP64 extra
// field, in this order, each only when marked.
bool ApplyZip64Extra(const std::uint8_t* extra, std::size_t length, Entry* entry, bool sizeMarked,
                     bool compressedMarked, bool offsetMarked) {
  // Walks the extra field's blocks (2-byte id, 2-byte length, data); a block running past the
  // field fails. In block 0x0001 the marked values are taken in the fixed order size, compressed
  // size, offset, 8 bytes each: with only the offset marked, its value is the block's first 8
  // bytes.
  std::size_t at = 0;
  while (at + 4 <= length) {
    const std::uint16_t id = Get16(extra + at);
    const std::uint16_t size = Get16(extra + at + 2);
    if (at + 4 + size > length) return false;
    if (id == 0x0001) {
      const std::uint8_t* field = extra + at + 4;
      std::size_t used = 0;
      auto take = [&](std::uint64_t* out) {
        if (used + 8 > size) return false;
        *out = Get64(field + used);
        used += 8;
        return true;
      };
      if (sizeMarked && !take(&entry->size)) return false;
      if (compressedMarked && !take(&entry->compressedSize)) return false;
      if (offsetMarked && !take(&entry->localOffset)) return false;
      return true;
    }
    at += 4 + size;
  }
  // No ZIP64 block found: acceptable only when no field was marked as needing one.
  return !sizeMarked && !compressedMarked && !offsetMarked;
}

// Parses directory.entries records from the directory read in one piece; each record is 46 fixed
// bytes followed by name, extra field and comment, and the next record starts right after.
// Leftover bytes after the last record fail, so the entry count and the directory size must agree.
std::optional<std::string> ReadEntries(Reader& file, const Directory& directory, std::vector<Entry>* entries) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(directory.size));
  // An empty directory reads nothing.
  if (!bytes.empty() && !file.Read(directory.offset, bytes.data(), bytes.size())) {
    return NotReadable("Read error");
  }
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < directory.entries; ++i) {
    // Bounds are checked against the directory buffer before any field is read, and again once the
    // variable lengths are known.
    if (at + kDirectoryEntrySize > bytes.size() || Get32(&bytes[at]) != kDirectorySignature) {
      return NotReadable("Zip archive inconsistent: central directory entry " + std::to_string(i + 1) +
                         " is damaged");
    }
    const std::uint8_t* p = &bytes[at];
    Entry entry;
    // Field positions in the 46-byte entry: flags 8, method 10, CRC 16, compressed size 20, size
    // 24, name/extra/comment lengths 28-32, local header offset 42.
    entry.flags = Get16(p + 8);
    entry.method = Get16(p + 10);
    entry.crc = Get32(p + 16);
    entry.compressedSize = Get32(p + 20);
    entry.size = Get32(p + 24);
    const std::size_t nameLength = Get16(p + 28);
    const std::size_t extraLength = Get16(p + 30);
    const std::size_t commentLength = Get16(p + 32);
    entry.localOffset = Get32(p + 42);
    if (at + kDirectoryEntrySize + nameLength + extraLength + commentLength > bytes.size()) {
      return NotReadable("Zip archive inconsistent: central directory entry " + std::to_string(i + 1) +
                         " runs past the directory");
    }
    entry.name.assign(reinterpret_cast<const char*>(p + kDirectoryEntrySize), nameLength);
    // A value of 0xFFFFFFFF in a size or the offset marks it for replacement from the ZIP64 block.
    if (!ApplyZip64Extra(p + kDirectoryEntrySize + nameLength, extraLength, &entry, entry.size == 0xFFFFFFFFu,
                         entry.compressedSize == 0xFFFFFFFFu, entry.localOffset == 0xFFFFFFFFu)) {
      return NotReadable("Zip archive inconsistent: entry " + std::to_string(i + 1) + " has a damaged Zip64 field");
    }
    entries->push_back(std::move(entry));
    at += kDirectoryEntrySize + nameLength + extraLength + commentLength;
  }
  if (at != bytes.size()) return NotReadable("Zip archive inconsistent: central directory has extra bytes");
  return std::nullopt;
}

// Names an entry by its stored name, or by its 1-based position when the name is empty.
std::string Label(const Entry& entry, std::uint64_t index) {
  return entry.name.empty() ? std::to_string(index + 1) : entry.name;
}

// Reads the entry's data, inflating it when compressed, and compares size and CRC-32.
std::optional<std::string> CheckEntry(Reader& file, const Entry& entry, std::uint64_t index,
                                      std::uint64_t directoryOffset) {
  // Failures before the data is read name the entry by its 1-based position; failures in the data
  // name it by Label. The local header must carry its signature and repeat the directory's name
  // and method; its own name and extra lengths (bytes 26 and 28), which may differ from the
  // directory's, set where the data begins.
  const std::string opened = "entry " + std::to_string(index + 1) + " cannot be opened (";
  std::array<std::uint8_t, kLocalHeaderSize> local{};
  if (!file.Read(entry.localOffset, local.data(), local.size()) || Get32(local.data()) != kLocalSignature) {
    return opened + "its local header is missing)";
  }
  const std::size_t nameLength = Get16(&local[26]);
  const std::size_t extraLength = Get16(&local[28]);
  std::string localName(nameLength, '\0');
  if (!file.Read(entry.localOffset + kLocalHeaderSize, localName.data(), nameLength) || localName != entry.name ||
      Get16(&local[8]) != entry.method) {
    return opened + "its local header does not match the directory)";
  }
  if ((entry.flags & kEncryptedFlag) != 0) return opened + "it is encrypted)";
  if (entry.method != kStored && entry.method != kDeflated) {
    return opened + "compression method " + std::to_string(entry.method) + " is not supported)";
  }
  // The data must end by the central directory's start: a header at 0 with an 8-byte name and no
  // extra field puts the data at 38, and a directory at 1038 allows at most 1000 compressed bytes.
  const std::uint64_t dataStart = entry.localOffset + kLocalHeaderSize + nameLength + extraLength;
  if (dataStart > directoryOffset || entry.compressedSize > directoryOffset - dataStart) {
    return "entry " + Label(entry, index) + " is damaged (its data runs past the archive's end)";
  }
  // A stored entry's bytes are its content, so both recorded sizes must be equal.
  if (entry.method == kStored && entry.compressedSize != entry.size) {
    return "entry " + Label(entry, index) + " is damaged (stored sizes differ)";
  }

  z_stream stream{};
  const bool inflating = entry.method == kDeflated;
  // Negative window bits make zlib read raw deflate data with no zlib header. The guard below
  // calls inflateEnd on every return path once the inflater was started, and never for a stored
  // entry.
  if (inflating && inflateInit2(&stream, -MAX_WBITS) != Z_OK) return opened + "zlib cannot start)";
  struct End {
    z_stream* stream;
    bool active;
    ~End() {
      if (active) inflateEnd(stream);
    }
  } end{&stream, inflating};

  std::vector<std::uint8_t> in(1u << 16);
  std::vector<std::uint8_t> out(1u << 16);
  // The CRC-32 and the produced count cover uncompressed bytes: for a stored entry the bytes read,
  // for a deflated one inflate's output.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t produced = 0;
  std::uint64_t remaining = entry.compressedSize;
  std::uint64_t offset = dataStart;
  // A stored entry with no bytes is complete at once; a deflated entry needs at least one
  // compressed byte, since a first pass with nothing left fails.
  bool finished = !inflating && remaining == 0;
  while (!finished) {
    // Reached with no compressed bytes left only when the deflate stream never reported its end,
    // so the data is truncated.
    if (remaining == 0 && (!inflating || stream.avail_in == 0)) {
      return "entry " + Label(entry, index) + " is damaged (Compressed data invalid)";
    }
    // Reads the next compressed piece of at most 65536 bytes.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
    if (chunk > 0 && !file.Read(offset, in.data(), chunk)) {
      return "entry " + Label(entry, index) + " is damaged (Read error)";
    }
    offset += chunk;
    remaining -= chunk;
    if (!inflating) {
      crc = crc32(crc, in.data(), static_cast<uInt>(chunk));
      produced += chunk;
      finished = remaining == 0;
      continue;
    }
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(chunk);
    // Calls inflate until this piece's input is consumed and the last call left output space free,
    // so a full output buffer is always drained before more input is read.
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      const int result = inflate(&stream, Z_NO_FLUSH);
      // Z_BUF_ERROR with no input left only means inflate needs the next piece, so it is not a
      // failure.
      if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && stream.avail_in == 0)) {
        return "entry " + Label(entry, index) + " is damaged (Compressed data invalid)";
      }
      const std::size_t got = out.size() - stream.avail_out;
      crc = crc32(crc, out.data(), static_cast<uInt>(got));
      produced += got;
      // Stops once output exceeds the recorded size, so an entry that expands far beyond its
      // stated size is never inflated to its end.
      if (produced > entry.size) return "entry " + Label(entry, index) + " is damaged (larger than recorded)";
      if (result == Z_STREAM_END) {
        finished = true;
        break;
      }
    } while (stream.avail_in > 0 || stream.avail_out == 0);
  }
  // Checked after the stream ended; zlib's crc32 returns uLong, narrowed here to the stored 32-bit
  // value.
  if (produced != entry.size) return "entry " + Label(entry, index) + " is damaged (shorter than recorded)";
  if (static_cast<std::uint32_t>(crc) != entry.crc) return "entry " + Label(entry, index) + " is damaged (CRC error)";
  return std::nullopt;
}

}  // namespace

// Runs the stages in order, each needing the one before: size, open, end record, directory
// entries, then each entry's data. The first problem found ends the check; entries and intact are
// set only when every entry passed.
ArchiveCheck CheckArchive(const std::filesystem::path& path) {
  ArchiveCheck check;
  std::error_code ec;
  // The size is taken once and bounds every read through Reader.
  check.bytes = std::filesystem::file_size(path, ec);
  if (ec) {
    check.problem = "cannot read " + path.string() + ": " + ec.message();
    return check;
  }
  Reader file(path, check.bytes);
  if (!file.open()) {
    check.problem = "cannot read " + path.string() + ": the file cannot be opened";
    return check;
  }
  Directory directory;
  if (auto problem = FindDirectory(file, &directory)) {
    check.problem = *problem;
    return check;
  }
  std::vector<Entry> entries;
  if (auto problem = ReadEntries(file, directory, &entries)) {
    check.problem = *problem;
    return check;
  }
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    if (auto problem = CheckEntry(file, entries[static_cast<std::size_t>(i)], i, directory.offset)) {
      check.problem = *problem;
      return check;
    }
  }
  check.entries = entries.size();
  check.intact = true;
  return check;
}

}  // namespace tool
