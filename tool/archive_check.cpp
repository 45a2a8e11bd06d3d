#include "tool/archive_check.h"

#include <zip.h>

#include <array>
#include <memory>
#include <system_error>

namespace tool {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

std::string OpenError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

ArchiveCheck CheckArchive(const std::filesystem::path& path) {
  ArchiveCheck check;
  std::error_code ec;
  check.bytes = std::filesystem::file_size(path, ec);
  if (ec) {
    check.problem = "cannot read " + path.string() + ": " + ec.message();
    return check;
  }
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) {
    check.problem = "not a readable zip archive (" + OpenError(code) + ")";
    return check;
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) {
    check.problem = "the archive's directory cannot be read";
    return check;
  }
  std::array<char, 16384> buffer;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) {
      check.problem = std::string("entry ") + std::to_string(i + 1) + " cannot be opened (" +
                      zip_strerror(archive.get()) + ")";
      return check;
    }
    // Reading each entry to its end makes libzip compare its CRC.
    zip_int64_t got = 0;
    while ((got = zip_fread(entry.get(), buffer.data(), buffer.size())) > 0) {
    }
    if (got < 0) {
      const char* name = zip_get_name(archive.get(), index, 0);
      check.problem = std::string("entry ") + (name != nullptr ? name : std::to_string(i + 1)) +
                      " is damaged (" + zip_file_strerror(entry.get()) + ")";
      return check;
    }
  }
  check.entries = static_cast<std::uint64_t>(count);
  check.intact = true;
  return check;
}

}  // namespace tool
