#include "tool/archive_file.h"

#include <array>
#include <cstdio>

#include "platform/random.h"
#include "tool/path_text.h"

namespace tool {

namespace {

namespace fs = std::filesystem;
using Native = fs::path::string_type;

Native NativeAscii(const std::string& ascii) { return Native(ascii.begin(), ascii.end()); }

// The first `limit` units of `text` at most, never ending inside a character: a UTF-8
// sequence (POSIX names are bytes, UTF-8 by convention) or a UTF-16 surrogate pair.
Native Prefix(const Native& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  if constexpr (sizeof(Native::value_type) == 1) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  } else {
    const auto unit = static_cast<std::uint32_t>(
        text[end]);  // NOLINT(bugprone-signed-char-misuse): UTF-16 here
    if (end > 0 && unit >= 0xDC00u && unit <= 0xDFFFu) --end;
  }
  return text.substr(0, end);
}

fs::path Beside(const fs::path& target, const Native& name) {
  return target.has_parent_path() ? target.parent_path() / fs::path(name) : fs::path(name);
}

}  // namespace

fs::path TemporaryNameFor(const fs::path& target, const std::string& hex12, std::size_t limit) {
  const Native added = NativeAscii("." + hex12 + ".part");
  const std::size_t room = limit > added.size() + 1 ? limit - added.size() - 1 : 0;
  return Beside(target, NativeAscii(".") + Prefix(target.filename().native(), room) + added);
}

fs::path FreeNameFor(const fs::path& target, unsigned n, std::size_t limit) {
  const Native extension = target.extension().native();
  const Native added = NativeAscii("-" + std::to_string(n)) + extension;
  const std::size_t room = limit > added.size() ? limit - added.size() : 0;
  return Beside(target, Prefix(target.stem().native(), room) + added);
}

ArchiveFile::ArchiveFile(fs::path target) : target_(std::move(target)) {
  folder_ = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
}

ArchiveFile::~ArchiveFile() { Discard(); }

void ArchiveFile::Discard() {
  if (path_.empty()) return;
  // Closed without the flush to disk that Finish waits for: the file is removed next, and
  // a cancel or a failure should not wait on the disk (on a busy disk, a second).
  file_ = platform::OutputFile();
  platform::RemoveFile(path_, nullptr);
  path_.clear();
}

bool ArchiveFile::Create(std::string* error) {
  nameLimit_ = platform::MaxNameLength(folder_);
  // A final name the file system would refuse is refused now, before the instrument is
  // asked for anything (the temporary name is kept short enough to be created anyway).
  if (target_.filename().native().size() > nameLimit_) {
    *error = "cannot save as " + PathText(target_) + ": the name is longer than the " +
             std::to_string(nameLimit_) + " the file system takes";
    return false;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    if (!platform::StrongRandomBytes(random.data(), random.size())) {
      *error = "no random source for a temporary name";
      return false;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                  random[4], random[5]);
    const fs::path candidate = platform::LongFileName(TemporaryNameFor(target_, hex, nameLimit_));
    bool nameTaken = false;
    std::string reason;
    file_ = platform::OutputFile::CreateNew(candidate, &reason, &nameTaken);
    if (file_.is_open()) {
      path_ = candidate;
      return true;
    }
    if (nameTaken) continue;  // a clash with another temporary file: another name
    *error = "cannot create a file in " + PathText(folder_) + " (" + reason + ")";
    return false;
  }
  *error = "cannot create a file in " + PathText(folder_) + " (every temporary name tried is taken)";
  return false;
}

bool ArchiveFile::Write(const std::uint8_t* data, std::size_t length, std::string* error) {
  if (!file_.Write(data, length, error)) return false;
  digest_.Update(data, length);
  return true;
}

std::optional<std::string> ArchiveFile::Digest() {
  const std::optional<platform::Sha256Digest> digest = digest_.Finish();
  if (!digest) return std::nullopt;
  return platform::HexDigest(*digest);
}

bool ArchiveFile::Finish(std::string* error) { return file_.Close(error); }

ArchiveFile::Placed ArchiveFile::Place(bool replace) {
  Placed placed;
  const platform::Placement first = platform::PlaceFile(path_, platform::LongFileName(target_), replace);
  placed.result = first.result;
  placed.error = first.error;
  placed.warning = first.warning;
  placed.path = target_;
  for (unsigned n = 1; placed.result == platform::PlaceResult::kNameTaken && n <= kFreeNameAttempts; ++n) {
    placed.nameTaken = true;
    placed.path = FreeNameFor(target_, n, nameLimit_);
    const platform::Placement beside = platform::PlaceFile(path_, platform::LongFileName(placed.path), false);
    placed.result = beside.result;
    placed.error = beside.error;
    placed.warning = beside.warning;
  }
  switch (placed.result) {
    case platform::PlaceResult::kPlaced:
      path_.clear();  // nothing left to remove
      break;
    case platform::PlaceResult::kNameTaken:
      // Every free name is taken: the archive stays where it is, under its temporary
      // name, rather than being thrown away.
      placed.result = platform::PlaceResult::kPlaced;
      placed.path = Beside(target_, path_.filename().native());
      path_.clear();
      break;
    case platform::PlaceResult::kFailed:
      Discard();
      break;
  }
  return placed;
}

SpoolFolder::~SpoolFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool SpoolFolder::Make(std::string* error) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    *error = "no temporary folder: " + ec.message();
    return false;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    if (!platform::StrongRandomBytes(random.data(), random.size())) break;
    char name[32];
    std::snprintf(name, sizeof name, "tressel-fetch-%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                  random[3], random[4], random[5]);
    const fs::path folder = base / name;
    if (fs::create_directory(folder, ec)) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = folder;
      return true;
    }
    if (ec && ec != std::errc::file_exists) break;
  }
  *error = "a temporary folder cannot be made in " + PathText(base) + (ec ? ": " + ec.message() : "");
  return false;
}

}  // namespace tool
