#pragma once
// A reply as a stream of bytes read front to back, frame by frame, so that an archive of
// half a gigabyte goes out through one 8 KiB buffer and never lies in memory whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ardo_sim {

class ReplySource {
 public:
  virtual ~ReplySource() = default;
  virtual std::uint64_t Size() const = 0;
  // The next `length` bytes; false when they cannot be had (a file read failed).
  virtual bool Read(std::uint8_t* out, std::size_t length) = 0;
};

// A reply held in memory (the short replies).
class BytesSource final : public ReplySource {
 public:
  explicit BytesSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint8_t* out, std::size_t length) override;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// A file streamed from disk: the archive.
class FileSource final : public ReplySource {
 public:
  // Nothing when the file cannot be opened or sized.
  static std::unique_ptr<FileSource> Open(const std::filesystem::path& path, std::string* error);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint8_t* out, std::size_t length) override;

 private:
  FileSource(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}
  std::FILE* file_;
  std::uint64_t size_;
};

// Deterministic pseudo-random bytes (splitmix64 from a fixed seed), made while streaming:
// the same size always gives the same bytes.
class PseudoRandomSource final : public ReplySource {
 public:
  explicit PseudoRandomSource(std::uint64_t size) : size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint8_t* out, std::size_t length) override;

 private:
  std::uint64_t size_;
  std::uint64_t state_ = 0x41524430'53494D31ull;
  std::uint64_t word_ = 0;
  unsigned word_bytes_left_ = 0;
};

// Byte k of the reply is k mod 251 (the E2 test request): frame boundaries never line up
// with the pattern, so a lost or repeated frame shows.
class CountingSource final : public ReplySource {
 public:
  explicit CountingSource(std::uint64_t size) : size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint8_t* out, std::size_t length) override;

 private:
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

// Another source cut, or padded with zero bytes, to a given size (the reply-bytes fault).
class ResizedSource final : public ReplySource {
 public:
  ResizedSource(std::unique_ptr<ReplySource> inner, std::uint64_t size)
      : inner_(std::move(inner)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint8_t* out, std::size_t length) override;

 private:
  std::unique_ptr<ReplySource> inner_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

}  // namespace ardo_sim
