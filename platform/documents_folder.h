#pragma once
// The user's documents folder: where the dialog's save prompt starts before anything was
// saved in this run.
//
// On Windows the Documents known folder. Elsewhere the XDG user directory: the value of
// XDG_DOCUMENTS_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/user-dirs.dirs when the
// variable is unset), when that folder exists; else ~/Documents when it exists; else the
// home folder. Empty when not even a home folder is known (the prompt then starts where
// the toolkit chooses).
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

std::filesystem::path DocumentsFolder();

// The folder that user-dirs.dirs text gives for `key` ("XDG_DOCUMENTS_DIR"), read as
// xdg-user-dirs writes it: `KEY="$HOME/sub"` or `KEY="/absolute"`, one a line, '#' for a
// comment; the last assignment holds. Nothing when the key is missing or its value is
// neither of the two forms.
std::optional<std::filesystem::path> UserDirFromText(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

}  // namespace platform
