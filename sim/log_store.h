#pragma once
// The instrument's log files: a folder of files, and the list of those uploaded before,
// kept in the state folder so that the next run with the same state remembers it.
//
// Used from one thread (the TCP side); the archive builder gets its own copy of the list.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ardo_sim {

struct LogFile {
  std::string name;  // the entry name in the archive: the file name
  std::filesystem::path path;
  std::uint64_t size = 0;
};

class LogStore {
 public:
  LogStore(std::filesystem::path logs_dir, std::filesystem::path uploaded_file)
      : logs_dir_(std::move(logs_dir)), uploaded_file_(std::move(uploaded_file)) {}

  const std::filesystem::path& logs_dir() const { return logs_dir_; }

  // Reads the uploaded list; a missing file means nothing was uploaded yet.
  bool Load(std::string* error);
  // The regular files of the folder in name order, skipping hidden ones (a leading '.')
  // and names that hold control characters; those uploaded before only when asked for.
  std::optional<std::vector<LogFile>> List(bool include_uploaded, std::string* error) const;
  // Adds names to the uploaded list and rewrites its file (temporary file and rename).
  bool MarkUploaded(const std::vector<std::string>& names, std::string* error);
  std::size_t UploadedCount() const { return uploaded_.size(); }
  bool IsUploaded(const std::string& name) const { return uploaded_.count(name) > 0; }

 private:
  std::filesystem::path logs_dir_;
  std::filesystem::path uploaded_file_;
  std::set<std::string> uploaded_;
};

// sample-0001.log, sample-0002.log, ...
std::string SampleLogName(std::uint32_t number);
// The size of sample log `number` when no size is given: they vary from 1 to 14 KiB.
std::uint64_t DefaultSampleLogSize(std::uint32_t number);
// Line `line` of sample log `number`: a timestamped measurement. Deterministic, so the same
// options always give the same logs; a log of a given size is its lines, the last one cut.
std::string SampleLogLine(const std::string& instrument, std::uint32_t number, std::uint32_t line);

// Creates sample logs 1..count in dir, those missing only. Stops early (false) on stop.
bool CreateSampleLogs(const std::filesystem::path& dir, const std::string& instrument, std::uint32_t count,
                      std::optional<std::uint64_t> size, const std::atomic<bool>& stop, std::string* error);

}  // namespace ardo_sim
