#pragma once
// The names an archive is saved under, for both front ends: the chosen name with ".zip" in
// place of its last extension, or with ".zip" added when it has none ("logs.txt" ->
// "logs.zip", "logs.tar.gz" -> "logs.tar.zip", "logs" -> "logs.zip"); and the default
// name, "<instrument name>-<date>-<time>.zip", which tressel-fetch uses without --output
// and the dialog's save prompt offers.
#include <ctime>
#include <filesystem>
#include <string>

namespace tool {

std::filesystem::path ArchivePathFor(const std::filesystem::path& chosen);

// The folder that holds a saved archive (what "Open Containing Folder" opens).
std::filesystem::path ContainingFolder(const std::filesystem::path& archive);

// The instrument's name as a file-name stem: only letters, digits, '-', '_' and '.' stay
// (anything else becomes '_'), and a name that is empty or would be hidden gets an 'i'
// in front, so it never leaves its folder. The name comes from the network or the
// settings and is never trusted as a path.
std::string SafeFileStem(const std::string& name);

// "<stem>-<YYYYMMDD-HHMMSS>.zip"
std::string DefaultArchiveName(const std::string& instrumentName, const std::string& localDateTime);

// `when` in local time as "YYYYMMDD-HHMMSS" ("unknown-time" when it cannot be converted).
// Uses std::localtime's shared result: call it from one thread only (the front end's
// main thread).
std::string LocalDateTime(std::time_t when);

}  // namespace tool
