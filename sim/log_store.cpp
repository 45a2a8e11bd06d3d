/*
 * Keeps the uploaded-log list both in memory and in a text file, lists the log folder against it,
 * and writes deterministic sample logs. Load fills the set from the file and List filters the
 * folder by it. MarkUploaded rewrites the file before adopting the new set, so memory and file
 * change together. The sample functions turn a log number and a line number into a name, a size
 * and a text line, and CreateSampleLogs assembles whole files from them.
 */
#include "sim/log_store.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace ardo_sim {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUploadedHeader = "# ardo-sim: logs uploaded before, one name a line";

// Names with control characters are refused, so no listed name can hold a newline that would split
// a line of the uploaded file. The hidden-name rule also skips the temporary files that
// CreateSampleLogs writes.
bool UsableName(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

bool LogStore::Load(std::string* error) {
  uploaded_.clear();
  std::error_code ec;
  if (!fs::exists(uploaded_file_, ec)) return true;
  std::ifstream in(uploaded_file_, std::ios::binary);
  if (!in) {
    *error = uploaded_file_.string() + ": cannot be read";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    // A file saved with CRLF endings still gives bare names. The header line written by
    // MarkUploaded starts with '#' and is skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    uploaded_.insert(line);
  }
  return true;
}

std::optional<std::vector<LogFile>> LogStore::List(bool include_uploaded, std::string* error) const {
  std::vector<LogFile> logs;
  std::error_code ec;
  fs::directory_iterator it(logs_dir_, ec);
  if (ec) {
    *error = logs_dir_.string() + ": " + ec.message();
    return std::nullopt;
  }
  // An error while advancing ends the loop and fails the whole listing, while an error on a single
  // entry only skips that entry.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!UsableName(name)) continue;
    if (!include_uploaded && IsUploaded(name)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (entry_ec) continue;
    logs.push_back({name, it->path(), size});
  }
  if (ec) {
    *error = logs_dir_.string() + ": " + ec.message();
    return std::nullopt;
  }
  // Name order makes the archive's entries come out the same on every run, whatever order the
  // folder gives.
  std::sort(logs.begin(), logs.end(), [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
  return logs;
}

bool LogStore::MarkUploaded(const std::vector<std::string>& names, std::string* error) {
  // Works on a copy, so uploaded_ stays as it was if writing or renaming fails. Duplicate names
  // merge in the set.
  std::set<std::string> next = uploaded_;
  next.insert(names.begin(), names.end());
  fs::path temporary = uploaded_file_;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << kUploadedHeader << '\n';
    for (const std::string& name : next) out << name << '\n';
    out.flush();
    if (!out) {
      *error = temporary.string() + ": cannot be written";
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temporary, uploaded_file_, ec);
  if (ec) {
    *error = uploaded_file_.string() + ": " + ec.message();
    return false;
  }
  uploaded_ = std::move(next);
  return true;
}

std::string SampleLogName(std::uint32_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "sample-%04u.log", number);
  return name;
}

std::uint64_t DefaultSampleLogSize(std::uint32_t number) {
  // Example: log 1 gets 1024 + 5171 = 6195 bytes. The modulo keeps every size between 1024 and
  // 14335.
  return 1024 + (std::uint64_t{number} * 5171) % (13 * 1024);
}

std::string SampleLogLine(const std::string& instrument, std::uint32_t number, std::uint32_t line) {
  // A small hash of (number, line) gives readings that look measured and do not repeat.
  std::uint32_t h = number * 2654435761u ^ (line + 0x9E3779B9u) * 40503u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  const std::uint32_t seconds = line * 7 + number * 3600;
  char text[160];
  std::snprintf(text, sizeof text,
                "2024-%02u-%02u %02u:%02u:%02u %s run %04u cycle %u temp %u.%u C pressure "
                "%u.%u kPa flow %u ml/min %s\n",
                1 + (number / 28) % 12, 1 + number % 28, (seconds / 3600) % 24, (seconds / 60) % 60,
                seconds % 60, instrument.c_str(), number, line, 36 + h % 3, (h >> 3) % 10, 100 + (h >> 7) % 3,
                (h >> 11) % 10, 200 + (h >> 15) % 50, (h >> 23) % 97 == 0 ? "WARN drift" : "ok");
  return text;
}

bool CreateSampleLogs(const fs::path& dir, const std::string& instrument, std::uint32_t count,
                      std::optional<std::uint64_t> size, const std::atomic<bool>& stop, std::string* error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = dir.string() + ": " + ec.message();
    return false;
  }
  for (std::uint32_t number = 1; number <= count; ++number) {
    const fs::path path = dir / SampleLogName(number);
    // Existing logs are kept, so a rerun only fills in the missing numbers.
    if (fs::exists(path, ec)) continue;
    const std::uint64_t wanted = size ? *size : DefaultSampleLogSize(number);
    // Written under a hidden name and renamed once complete, so List never shows a partly written
    // log.
    fs::path temporary = dir / ("." + SampleLogName(number) + ".tmp");
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      std::uint64_t written = 0;
      for (std::uint32_t line = 0; written < wanted; ++line) {
        // The stop flag is checked once every 1024 lines.
        if ((line & 1023) == 0 && stop.load()) {
          out.close();
          fs::remove(temporary, ec);
          *error = "stopped";
          return false;
        }
        std::string text = SampleLogLine(instrument, number, line);
        // The last line is cut to the bytes still wanted and ends in a newline. With 6195 wanted,
        // 6150 written and a 90-byte line, 45 bytes go out and the 45th is a newline. A size of
        // zero leaves an empty file.
        if (text.size() > wanted - written) {
          text.resize(static_cast<std::size_t>(wanted - written));
          if (!text.empty()) text.back() = '\n';
        }
        out << text;
        written += text.size();
      }
      out.flush();
      if (!out) {
        *error = temporary.string() + ": cannot be written";
        return false;
      }
    }
    fs::rename(temporary, path, ec);
    if (ec) {
      *error = path.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace ardo_sim
