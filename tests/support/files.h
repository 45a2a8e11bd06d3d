#pragma once
// Small file helpers for tests that check what a program left behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testfiles {

// The whole file, bytes as they are; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);
// The files in a saved archive, as the archive check counts them (-1 when it is not intact).
std::int64_t EntriesIn(const std::filesystem::path& archive);
// The names in a folder, sorted.
std::vector<std::string> FolderNames(const std::filesystem::path& folder);
// A "key=value" per line file, such as the simulator's --stats counters.
std::map<std::string, std::string> ReadKeyValues(const std::filesystem::path& file);
// Waits (up to `limit`) until that file gives `key` the `value`: the simulator rewrites its
// counters after a reply has gone out, so a reply can arrive before its count.
bool WaitForKeyValue(const std::filesystem::path& file, const std::string& key, const std::string& value,
                     std::chrono::milliseconds limit);

}  // namespace testfiles
