// The zip structure is read here and every entry inflated with zlib: the end record (and
// its ZIP64 form), the central directory, each entry's local header against its
// directory entry, and each entry's size and CRC-32.
#include "tool/archive_check.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "tool/path_text.h"

namespace tool {

namespace {

// Signatures of the zip format's records, each read as a little-endian 32-bit value at the start
// of its record and compared with these.
constexpr std::uint32_t kEndSignature = 0x06054b50u;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50u;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50u;
constexpr std::uint32_t kDirectorySignature = 0x02014b50u;
constexpr std::uint32_t kLocalSignature = 0x04034b50u;
// Sizes of the fixed parts of each record; variable-length names, extras and comments follow some
// of them.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
// A directory larger than this is not an instrument's log archive; it is refused rather
// than read into memory.
constexpr std::uint64_t kMaxDirectorySize = 64u << 20;
// The only two compression methods that CheckEntry accepts; every other method is reported as
// unsupported.
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// Bit 0 of the general-purpose flags; any entry with it set is refused as encrypted before its
// data is read.
constexpr std::uint16_t kEncryptedFlag = 0x0001;
// The unit of reading and inflating, and so of looking at the limits and the cancel flag.
constexpr std::size_t kBlock = 1u << 16;

// Zip fields are little-endian, so the bytes are assembled by hand and the host's byte order never
// matters.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// The low 32 bits come first. For example, bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
std::uint64_t Get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

// Decimal megabytes with one decimal place. For example, 3,633,741,824 bytes gives "3633.7 MB".
std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

class Reader {
 public:
  // Opened in binary mode so that no newline translation changes offsets or data.
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {}
  bool open() const { return in_.is_open(); }
  // The size from the file system, or else from the open file itself (the file system's
  // call may not take a long path's \\?\ form where the open does).
  bool Size(const std::filesystem::path& path) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (!ec) return true;
    // The fallback seeks to the end. tellg returns -1 when that fails, which is then reported as
    // no size.
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    if (end < 0) return false;
    size_ = static_cast<std::uint64_t>(end);
    return true;
  }
  std::uint64_t size() const { return size_; }
  // Exactly `length` bytes at `offset`, or false.
  bool Read(std::uint64_t offset, void* out, std::size_t length) {
    // Compared as length > size - offset rather than offset + length > size, so a huge offset or
    // length cannot overflow past the check.
    if (offset > size_ || length > size_ - offset) return false;
    // Clears eof and fail left by an earlier short read or by Size's seek to the end; while they
    // are set, seekg and read would do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
    return in_.gcount() == static_cast<std::streamsize>(length);
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// Where the central directory lies and how many entries it claims, as taken from the end record or
// its ZIP64 form.
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// One central directory entry. The sizes and offset may have been replaced by 64-bit values from
// the ZIP64 extra field.
struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
};

// Why a check ended before its end: damage (the text), or a limit or cancel (the state).
struct Stop {
  ArchiveState state = ArchiveState::kDamaged;
  std::string problem;
};

// Damage found in the archive's structure or data, as opposed to a limit, a cancel or an
// unreadable file.
Stop Damaged(std::string problem) { return {ArchiveState::kDamaged, std::move(problem)}; }
Stop NotReadable(const std::string& why) { return Damaged("not a readable zip archive (" + why + ")"); }

// The end record: the last one whose comment reaches exactly to the end of the file.
std::optional<Stop> FindDirectory(Reader& file, Directory* directory) {
  if (file.size() < kEndSize) return NotReadable("Not a zip archive");
  // The end record is 22 bytes plus a comment of at most 65535, so only the last 65557 bytes (or
  // the whole file, if smaller) can hold it.
  const std::uint64_t window = std::min<std::uint64_t>(file.size(), kEndSize + kMaxCommentSize);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(window));
  const std::uint64_t tailStart = file.size() - window;
  if (!file.Read(tailStart, tail.data(), tail.size())) return NotReadable("Read error");
  std::optional<std::size_t> found;
  // Scans backward from the last place a 22-byte record fits. For example, in a 100-byte tail it
  // starts at 78, where a record with a zero-length comment ends exactly at 100.
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (Get32(&tail[at]) == kEndSignature && at + kEndSize + Get16(&tail[at + 20]) == tail.size()) {
      found = at;
      break;
    }
  }
  if (!found) return NotReadable("Not a zip archive");
  const std::uint8_t* end = &tail[*found];
  const std::uint64_t endOffset = tailStart + *found;
  // Disk numbers must be zero, and the entries on this disk must equal the total. Anything else
  // means a split archive.
  if (Get16(end + 4) != 0 || Get16(end + 6) != 0 || Get16(end + 8) != Get16(end + 10)) {
    return NotReadable("Multi-disk zip archives not supported");
  }
  directory->entries = Get16(end + 10);
  directory->size = Get32(end + 12);
  directory->offset = Get32(end + 16);
  std::uint64_t directoryEnd = endOffset;

  // Any of the three fields at its maximum means the real values are in the ZIP64 end record.
  const bool zip64 = directory->entries == 0xFFFF || directory->size == 0xFFFFFFFFu ||
                     directory->offset == 0xFFFFFFFFu;
  if (zip64) {
    std::array<std::uint8_t, kZip64LocatorSize> locator{};
    // The ZIP64 locator must sit in the 20 bytes directly before the end record.
    if (endOffset < kZip64LocatorSize ||
        !file.Read(endOffset - kZip64LocatorSize, locator.data(), locator.size()) ||
        Get32(locator.data()) != kZip64LocatorSignature) {
      return NotReadable("Zip64 end of central directory locator missing");
    }
    const std::uint64_t recordOffset = Get64(&locator[8]);
    std::array<std::uint8_t, kZip64EndSize> record{};
    // The ZIP64 record must start no later than the locator. Read still refuses it if it runs past
    // the file.
    if (recordOffset > endOffset - kZip64LocatorSize ||
        !file.Read(recordOffset, record.data(), record.size()) || Get32(record.data()) != kZip64EndSignature) {
      return NotReadable("Zip64 end of central directory record missing");
    }
    directory->entries = Get64(&record[32]);
    directory->size = Get64(&record[40]);
    directory->offset = Get64(&record[48]);
    directoryEnd = recordOffset;
  }
  // The directory must end exactly where the end record (or ZIP64 record) begins. For example,
  // with the end record at 1000 and a size of 200, the offset must be 800.
  if (directory->offset > directoryEnd || directory->size != directoryEnd - directory->offset) {
    return NotReadable("Central directory is not where the end record says");
  }
  if (directory->size > kMaxDirectorySize) return NotReadable("Central directory too large");
  // Every entry takes at least its fixed part: a count beyond that is not believed (and
  // never reserves memory).
  if (directory->entries > directory->size / kDirectoryEntrySize) {
    return NotReadable("Zip archive inconsistent: more entries than the directory holds");
  }
  return std::nullopt;
}

// Sizes and offset that the 32-bit fields mark as 0xFFFFFFFF come from the ZIP64 extra
// field, in this order, each only when marked.
bool ApplyZip64Extra(const std::uint8_t* extra, std::size_t length, Entry* entry, bool sizeMarked,
                     bool compressedMarked, bool offsetMarked) {
  // Walks the extra field's id/size/data blocks. A block whose declared size runs past the extra
  // field makes the whole entry damaged.
  std::size_t at = 0;
  while (at + 4 <= length) {
    const std::uint16_t id = Get16(extra + at);
    const std::uint16_t size = Get16(extra + at + 2);
    if (at + 4 + size > length) return false;
    // Only the first ZIP64 block (id 1) is read; its 8-byte values appear only for the fields that
    // were marked.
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
  // No ZIP64 block was found, which is acceptable only if no field needed one.
  return !sizeMarked && !compressedMarked && !offsetMarked;
}

// The cancel flag and the time limit, looked at between blocks of entry data and every
// few thousand directory entries (a directory of a million is read for a while too).
class Watch {
 public:
  // Only a reference to the options is kept, so they must outlive the Watch. The time limit counts
  // from construction.
  explicit Watch(const ArchiveCheckOptions& options)
      : options_(options),
        clock_(options.clock != nullptr ? *options.clock : platform::SystemClock()),
        started_(clock_.Now()) {}

  // Why the check stops here, if it does; `checked` of `total` entries are done.
  std::optional<Stop> Stopped(std::uint64_t checked, std::uint64_t total) {
    if (options_.cancel != nullptr && options_.cancel->load()) {
      return Stop{ArchiveState::kCancelled, "not fully checked: cancelled"};
    }
    // Reports the limit in whole seconds. For example, timeMs 60000 reads "stopped after 60 s".
    if (platform::ElapsedMs(started_, clock_.Now()) >= options_.limits.timeMs) {
      return Stop{ArchiveState::kNotFullyChecked, "not fully checked: stopped after " +
                                                      std::to_string(options_.limits.timeMs / 1000) + " s" +
                                                      Reached(checked, total)};
    }
    return std::nullopt;
  }

  // Adds the progress text, for example "; 12 of 40 entries checked".
  static std::string Reached(std::uint64_t checked, std::uint64_t total) {
    return "; " + std::to_string(checked) + " of " + std::to_string(total) + " entries checked";
  }

 private:
  const ArchiveCheckOptions& options_;
  platform::Clock& clock_;
  const std::uint32_t started_;
};

// How many directory entries ReadEntries parses between calls to Watch::Stopped.
constexpr std::uint64_t kEntriesBetweenWatches = 4096;

std::optional<Stop> ReadEntries(Reader& file, const Directory& directory, Watch& watch,
                                std::vector<Entry>* entries) {
  // At most 64 MiB, because FindDirectory refuses larger directories, so this allocation is
  // bounded.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(directory.size));
  if (!bytes.empty() && !file.Read(directory.offset, bytes.data(), bytes.size())) {
    return NotReadable("Read error");
  }
  // Bounded by FindDirectory's check of entries against size / 46: at most about 1.46 million for
  // a 64 MiB directory.
  entries->reserve(static_cast<std::size_t>(directory.entries));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < directory.entries; ++i) {
    // Checks at entries 0, 4096, 8192 and so on. It reports 0 checked, because no entry's data has
    // been examined yet.
    if (i % kEntriesBetweenWatches == 0) {
      if (auto stop = watch.Stopped(0, directory.entries)) return stop;
    }
    if (at + kDirectoryEntrySize > bytes.size() || Get32(&bytes[at]) != kDirectorySignature) {
      return NotReadable("Zip archive inconsistent: central directory entry " + std::to_string(i + 1) +
                         " is damaged");
    }
    const std::uint8_t* p = &bytes[at];
    Entry entry;
    entry.flags = Get16(p + 8);
    entry.method = Get16(p + 10);
    entry.crc = Get32(p + 16);
    entry.compressedSize = Get32(p + 20);
    entry.size = Get32(p + 24);
    const std::size_t nameLength = Get16(p + 28);
    const std::size_t extraLength = Get16(p + 30);
    const std::size_t commentLength = Get16(p + 32);
    entry.localOffset = Get32(p + 42);
    // The variable tail must also fit. For example, an entry at 0 with a 10-byte name, 20-byte
    // extra and no comment needs 76 bytes.
    if (at + kDirectoryEntrySize + nameLength + extraLength + commentLength > bytes.size()) {
      return NotReadable("Zip archive inconsistent: central directory entry " + std::to_string(i + 1) +
                         " runs past the directory");
    }
    entry.name.assign(reinterpret_cast<const char*>(p + kDirectoryEntrySize), nameLength);
    // The marks are taken from the 32-bit values before the call, so each field is replaced only
    // when it read 0xFFFFFFFF.
    if (!ApplyZip64Extra(p + kDirectoryEntrySize + nameLength, extraLength, &entry, entry.size == 0xFFFFFFFFu,
                         entry.compressedSize == 0xFFFFFFFFu, entry.localOffset == 0xFFFFFFFFu)) {
      return NotReadable("Zip archive inconsistent: entry " + std::to_string(i + 1) +
                         " has a damaged Zip64 field");
    }
    entries->push_back(std::move(entry));
    at += kDirectoryEntrySize + nameLength + extraLength + commentLength;
  }
  // After the last claimed entry, the directory must be used up exactly; leftover bytes are
  // refused.
  if (at != bytes.size()) return NotReadable("Zip archive inconsistent: central directory has extra bytes");
  return std::nullopt;
}

// Entries with an empty name are shown by their 1-based position.
std::string Label(const Entry& entry, std::uint64_t index) {
  return entry.name.empty() ? std::to_string(index + 1) : entry.name;
}

// One check: the buffers, the inflater and the limits, shared by every entry.
class Checker {
 public:
  Checker(Reader& file, const ArchiveCheckOptions& options, Watch& watch, std::uint64_t entryCount)
      : file_(file), watch_(watch), entryCount_(entryCount), in_(kBlock), out_(kBlock) {
    // The allowance is baseBytes plus bytesPerArchiveByte times the file size, saturating at
    // UINT64_MAX. With the defaults, a 10,000,000-byte archive gets 2,560,000,000 + 1,073,741,824
    // = 3,633,741,824 bytes.
    const std::uint64_t perByte = options.limits.bytesPerArchiveByte;
    const std::uint64_t scaled = perByte != 0 && file.size() > UINT64_MAX / perByte ? UINT64_MAX
                                                                                    : file.size() * perByte;
    allowance_ = scaled > UINT64_MAX - options.limits.baseBytes ? UINT64_MAX
                                                                : scaled + options.limits.baseBytes;
  }
  // inflateEnd runs only if inflateInit2 succeeded, since the inflater is created lazily by the
  // first deflated entry.
  ~Checker() {
    if (inflating_) inflateEnd(&stream_);
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  std::uint64_t examined() const { return examined_; }

  // Reads the entry's data, inflating it when compressed, and compares size and CRC-32.
  std::optional<Stop> CheckEntry(const Entry& entry, std::uint64_t index, std::uint64_t directoryOffset) {
    // Also between entries: a million empty ones take time too.
    if (auto stop = Examined(0, index)) return stop;
    // Header problems name the entry by number. Data problems below use Label, because the name
    // has been checked by then.
    const std::string opened = "entry " + std::to_string(index + 1) + " cannot be opened (";
    std::array<std::uint8_t, kLocalHeaderSize> local{};
    if (!file_.Read(entry.localOffset, local.data(), local.size()) || Get32(local.data()) != kLocalSignature) {
      return Damaged(opened + "its local header is missing)");
    }
    const std::size_t nameLength = Get16(&local[26]);
    const std::size_t extraLength = Get16(&local[28]);
    // The local name is compared byte for byte with the directory's name, and the local method
    // (offset 8) with the directory's method.
    std::string localName(nameLength, '\0');
    if (!file_.Read(entry.localOffset + kLocalHeaderSize, localName.data(), nameLength) ||
        localName != entry.name || Get16(&local[8]) != entry.method) {
      return Damaged(opened + "its local header does not match the directory)");
    }
    if ((entry.flags & kEncryptedFlag) != 0) return Damaged(opened + "it is encrypted)");
    if (entry.method != kStored && entry.method != kDeflated) {
      return Damaged(opened + "compression method " + std::to_string(entry.method) + " is not supported)");
    }
    const std::string damaged = "entry " + Label(entry, index) + " is damaged (";
    // The local header's own name and extra lengths are used, because the data follows the local
    // header, whose extra field may differ in length from the directory's.
    const std::uint64_t dataStart = entry.localOffset + kLocalHeaderSize + nameLength + extraLength;
    // Entry data must end at or before the central directory. For example, data at 100 with 50
    // compressed bytes and the directory at 140 is refused.
    if (dataStart > directoryOffset || entry.compressedSize > directoryOffset - dataStart) {
      return Damaged(damaged + "its data runs past the archive's end)");
    }
    if (entry.method == kStored && entry.compressedSize != entry.size) {
      return Damaged(damaged + "stored sizes differ)");
    }

    const bool inflating = entry.method == kDeflated;
    if (inflating && !StartInflating()) return Damaged(opened + "zlib cannot start)");
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t produced = 0;
    std::uint64_t remaining = entry.compressedSize;
    std::uint64_t offset = dataStart;
    // Only an empty stored entry skips the loop. A deflated entry must still reach its
    // end-of-stream block.
    bool finished = !inflating && remaining == 0;
    while (!finished) {
      // All compressed bytes have been given and inflate has consumed them without reaching the
      // stream's end.
      if (remaining == 0 && (!inflating || stream_.avail_in == 0)) {
        return Damaged(damaged + "Compressed data invalid)");
      }
      // Reads at most one 64 KiB block at a time.
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in_.size()));
      if (chunk > 0 && !file_.Read(offset, in_.data(), chunk)) return Damaged(damaged + "Read error)");
      offset += chunk;
      remaining -= chunk;
      if (!inflating) {
        crc = crc32(crc, in_.data(), static_cast<uInt>(chunk));
        produced += chunk;
        finished = remaining == 0;
        if (auto stop = Examined(chunk, index)) return stop;
        continue;
      }
      stream_.next_in = in_.data();
      stream_.avail_in = static_cast<uInt>(chunk);
      do {
        stream_.next_out = out_.data();
        stream_.avail_out = static_cast<uInt>(out_.size());
        const int result = inflate(&stream_, Z_NO_FLUSH);
        // Z_BUF_ERROR with no input left only means inflate needs more input, so it is not treated
        // as damage.
        if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && stream_.avail_in == 0)) {
          return Damaged(damaged + "Compressed data invalid)");
        }
        const std::size_t got = out_.size() - stream_.avail_out;
        crc = crc32(crc, out_.data(), static_cast<uInt>(got));
        produced += got;
        // Checked after every output block, so a stream that overruns its recorded size stops
        // within 64 KiB of it.
        if (produced > entry.size) return Damaged(damaged + "larger than recorded)");
        if (auto stop = Examined(got, index)) return stop;
        if (result == Z_STREAM_END) {
          finished = true;
          break;
        }
      } while (stream_.avail_in > 0 || stream_.avail_out == 0);
    }
    if (produced != entry.size) return Damaged(damaged + "shorter than recorded)");
    if (static_cast<std::uint32_t>(crc) != entry.crc) return Damaged(damaged + "CRC error)");
    return std::nullopt;
  }

 private:
  bool StartInflating() {
    // One inflater is reused for all entries through a reset. The negative window bits select raw
    // deflate, since zip entries carry no zlib header.
    if (inflating_) return inflateReset(&stream_) == Z_OK;
    stream_ = z_stream{};
    inflating_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    return inflating_;
  }

  // Counts a block as examined, then looks at the limits and the cancel flag.
  std::optional<Stop> Examined(std::size_t bytes, std::uint64_t index) {
    // The expansion allowance is tested before the cancel flag and the clock. The index passed in
    // is the number of entries already completed.
    examined_ += bytes;
    if (examined_ > allowance_) {
      return Stop{ArchiveState::kNotFullyChecked,
                  "not fully checked: the entries expand to more than " + Megabytes(allowance_) +
                      ", the most examined for an archive of " + Megabytes(file_.size()) +
                      Watch::Reached(index, entryCount_)};
    }
    return watch_.Stopped(index, entryCount_);
  }

  Reader& file_;
  Watch& watch_;
  const std::uint64_t entryCount_;
  std::uint64_t allowance_ = 0;
  std::uint64_t examined_ = 0;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  z_stream stream_{};
  bool inflating_ = false;
};

// Keeps bytes and examined as filled in so far, and overwrites only the state and the problem.
ArchiveCheck Ended(ArchiveCheck check, Stop stop) {
  check.state = stop.state;
  check.problem = std::move(stop.problem);
  return check;
}

}  // namespace

ArchiveCheck CheckArchive(const std::filesystem::path& path, const ArchiveCheckOptions& options) {
  // Steps run in order: size, end record, directory entries, then each entry's data. Any stop ends
  // the check with what was gathered.
  ArchiveCheck check;
  Reader file(path);
  if (!file.open() || !file.Size(path)) {
    std::error_code ec;
    // Repeated only to get a system error message when the open or the size failed.
    static_cast<void>(std::filesystem::file_size(path, ec));  // only for its reason
    const std::string why = ec ? ec.message() : std::string("the file cannot be opened");
    return Ended(check, {ArchiveState::kUnreadable, "cannot read " + PathText(path) + ": " + why});
  }
  check.bytes = file.size();
  Directory directory;
  if (auto stop = FindDirectory(file, &directory)) return Ended(check, std::move(*stop));
  // Created after the end record is found, so the time limit covers reading the directory and the
  // entry data.
  Watch watch(options);
  std::vector<Entry> entries;
  if (auto stop = ReadEntries(file, directory, watch, &entries)) return Ended(check, std::move(*stop));
  Checker checker(file, options, watch, entries.size());
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    auto stop = checker.CheckEntry(entries[static_cast<std::size_t>(i)], i, directory.offset);
    // Updated before the stop test, so a stopped check still reports how much data was examined.
    check.examined = checker.examined();
    if (stop) return Ended(check, std::move(*stop));
  }
  // The entry count is set only on success; every early return leaves it at zero.
  check.entries = entries.size();
  check.state = ArchiveState::kIntact;
  check.intact = true;
  return check;
}

}  // namespace tool
