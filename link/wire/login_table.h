#pragma once
// The 256-byte login substitution table is a setting shared with the instrument, kept in
// the file login-table.bin: beside the executable, or in ../share/tressel/ relative to it.
#include <filesystem>
#include <optional>
#include <string>

#include "link/wire/login_codec.h"

namespace ilink {

inline constexpr const char* kLoginTableFileName = "login-table.bin";

// The table from the first place that has the file. A missing file, or one that is not
// exactly 256 bytes, gives nothing and a reason in *error.
std::optional<login::LoginTable> LoadLoginTable(std::string* error);

// The same from an explicit file (tests, and the simulator's --login-table option).
std::optional<login::LoginTable> LoadLoginTableFrom(const std::filesystem::path& file, std::string* error);

}  // namespace ilink
