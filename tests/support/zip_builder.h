#pragma once
// Zip archives written byte by byte with zlib, as an instrument writes them (local headers
// and data, then the central directory), for the tests of the archive check and of what
// the retrieval does with a good, a damaged or an endlessly expanding archive. Builds on
// every platform (no libzip).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testzip {

using Bytes = std::vector<std::uint8_t>;

struct Member {
  std::string name;
  std::string text;
  bool deflated = true;
};

// An archive of these members, stored or deflated.
Bytes Archive(const std::vector<Member>& members);

// Four hundred lines of log text, different for each i.
std::string LogText(int i);
// Three logs: deflated, stored, deflated in a subfolder.
std::vector<Member> ThreeLogs();

// A small archive that expands without end: one deflated entry of `expandedMiB` MiB of
// zero bytes (about a thousandth of that compressed), listed `entries` times in the
// central directory, every listing pointing at the same data. Valid in every part: a
// check that reads it whole examines entries × expandedMiB MiB.
Bytes ExpandingArchive(std::uint32_t expandedMiB, std::uint32_t entries);

void WriteBytes(const std::filesystem::path& file, const Bytes& bytes);
Bytes ReadBytes(const std::filesystem::path& file);

}  // namespace testzip
