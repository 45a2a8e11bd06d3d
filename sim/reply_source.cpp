/*
 * Implements the reply sources. Each keeps its own position, so its bytes come out in order across
 * repeated Read calls. The memory and file sources fail a read that runs short, and the two
 * generated sources never fail. The resized source wraps another source and pads it with zeros.
 */
#include "sim/reply_source.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace ardo_sim {

bool BytesSource::Read(std::uint8_t* out, std::size_t length) {
  // Written as a subtraction so that a large length cannot overflow a sum. A read past the end
  // fails without copying anything.
  if (length > bytes_.size() - position_) return false;
  if (length > 0) std::memcpy(out, bytes_.data() + position_, length);
  position_ += length;
  return true;
}

std::unique_ptr<FileSource> FileSource::Open(const std::filesystem::path& path, std::string* error) {
  std::error_code ec;
  // The size is fixed at opening time.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    *error = path.string() + ": " + ec.message();
    return nullptr;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = path.string() + ": cannot be opened";
    return nullptr;
  }
  return std::unique_ptr<FileSource>(new FileSource(file, size));
}

FileSource::~FileSource() { std::fclose(file_); }

bool FileSource::Read(std::uint8_t* out, std::size_t length) {
  if (length == 0) return true;
  return std::fread(out, 1, length, file_) == length;
}

bool PseudoRandomSource::Read(std::uint8_t* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // Each 64-bit word gives eight bytes, low byte first. Word and state carry over between calls,
    // so reading in 8 KiB pieces or any other pieces gives the same stream.
    if (word_bytes_left_ == 0) {
      std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word_ = z ^ (z >> 31);
      word_bytes_left_ = 8;
    }
    out[i] = static_cast<std::uint8_t>(word_);
    word_ >>= 8;
    --word_bytes_left_;
  }
  return true;
}

bool CountingSource::Read(std::uint8_t* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // Example: at position 250 the next bytes are 250, 0, 1.
    out[i] = static_cast<std::uint8_t>((position_ + i) % 251);
  }
  position_ += length;
  return true;
}

bool ResizedSource::Read(std::uint8_t* out, std::size_t length) {
  const std::uint64_t inner_size = inner_->Size();
  std::size_t from_inner = 0;
  if (position_ < inner_size) {
    from_inner = static_cast<std::size_t>(std::min<std::uint64_t>(length, inner_size - position_));
    if (!inner_->Read(out, from_inner)) return false;
  }
  // Past the inner source's end come zeros: an inner of 10 bytes read as 16 gives its 10 bytes,
  // then 6 zeros.
  if (length > from_inner) std::memset(out + from_inner, 0, length - from_inner);
  position_ += length;
  return true;
}

}  // namespace ardo_sim
