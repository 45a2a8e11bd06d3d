/*
 * Builds the archive into "<out>.part" and renames it onto `out` only after success, so `out` is
 * either untouched or a finished archive. An empty log list writes the bare end record directly.
 * Otherwise libzip adds each file as a deflated entry, and the real writing happens in zip_close,
 * which polls the cancel flag through a callback. Any failure removes the .part file and returns
 * ok false with a message.
 */
#include "sim/zip_archive.h"

#include <zip.h>

#include <array>
#include <fstream>
#include <system_error>

namespace ardo_sim {
namespace fs = std::filesystem;
namespace {

// libzip calls this while zip_close writes; a nonzero return makes it abandon the write, and the
// close then fails.
int CancelRequested(zip_t*, void* state) {
  return static_cast<const std::atomic<bool>*>(state)->load() ? 1 : 0;
}

bool WriteEmptyArchive(const fs::path& path, std::string* error) {
  // The end-of-central-directory record alone: signature, then 18 zero bytes.
  const std::array<char, 22> record{'P', 'K', 5, 6};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(record.data(), static_cast<std::streamsize>(record.size()));
  out.flush();
  // Checked after the flush, so a failed open and a short write both show up here.
  if (!out) {
    *error = path.string() + ": cannot be written";
    return false;
  }
  return true;
}

bool WriteZip(const std::vector<LogFile>& logs, const fs::path& path, const std::atomic<bool>& cancel,
              std::string* error) {
  int code = 0;
  // ZIP_TRUNCATE makes libzip start from nothing instead of adding to an existing file at path.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t zerror;
    zip_error_init_with_code(&zerror, code);
    *error = path.string() + ": " + zip_error_strerror(&zerror);
    zip_error_fini(&zerror);
    return false;
  }
  // The callback only loads the flag. The const_cast is there because libzip takes a non-const
  // void pointer.
  zip_register_cancel_callback_with_state(archive, &CancelRequested, nullptr,
                                          const_cast<std::atomic<bool>*>(&cancel));
  for (const LogFile& log : logs) {
    // Start 0 and length 0 take the whole file; libzip reads its contents when the archive is
    // closed.
    zip_source_t* source = zip_source_file(archive, log.path.c_str(), 0, 0);
    if (source == nullptr) {
      *error = log.path.string() + ": " + zip_strerror(archive);
      zip_discard(archive);
      return false;
    }
    const zip_int64_t index = zip_file_add(archive, log.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      *error = log.name + ": " + zip_strerror(archive);
      // When zip_file_add fails, the caller still owns the source, so it is freed here; after a
      // success the archive owns it.
      zip_source_free(source);
      zip_discard(archive);
      return false;
    }
    // Level 0 asks for libzip's default deflate level.
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      *error = log.name + ": " + zip_strerror(archive);
      zip_discard(archive);
      return false;
    }
  }
  if (zip_close(archive) != 0) {
    *error = cancel.load() ? std::string("cancelled") : path.string() + ": " + zip_strerror(archive);
    // After a failed close the handle is still open, so discard releases it without writing.
    zip_discard(archive);
    return false;
  }
  return true;
}

}  // namespace

ZipResult BuildZipArchive(const std::vector<LogFile>& logs, const fs::path& out,
                          const std::atomic<bool>& cancel) {
  ZipResult result;
  fs::path temporary = out;
  temporary += ".part";
  std::error_code ec;
  // A .part file left from an earlier build is removed first. Its error is ignored, since usually
  // no such file exists.
  fs::remove(temporary, ec);
  const bool written = logs.empty() ? WriteEmptyArchive(temporary, &result.error)
                                    : WriteZip(logs, temporary, cancel, &result.error);
  if (!written) {
    fs::remove(temporary, ec);
    return result;
  }
  // The size is taken from the finished .part file before the rename, which moves that same file.
  result.bytes = fs::file_size(temporary, ec);
  if (!ec) fs::rename(temporary, out, ec);
  if (ec) {
    result.error = out.string() + ": " + ec.message();
    fs::remove(temporary, ec);
    return result;
  }
  result.ok = true;
  // Counts the logs given, so the empty archive reports 0 entries.
  result.entries = logs.size();
  return result;
}

}  // namespace ardo_sim
