#pragma once
// Where tressel-fetch puts the archive, from --output as given: a file (".zip" in place of
// its extension), a folder (the default name inside it), standard output, or, without
// --output, the default name in the current folder. The default name is made from the
// instrument's name, which comes from the network or the settings and is never trusted as
// a path.
#include <filesystem>
#include <optional>
#include <string>

namespace cli {

enum class OutputKind {
  kDefaultName,     // no --output: the default name in the current folder
  kFile,            // path is the file as given
  kFolder,          // path is the folder; the default name goes inside it
  kStandardOutput,  // "-"
};

struct OutputTarget {
  OutputKind kind = OutputKind::kDefaultName;
  std::filesystem::path path;
};

// `existingFolder` says whether the given name is a folder that exists; a name that ends
// in a separator is a folder in any case (it may not exist yet: saving then fails with
// the system's reason, before the instrument is asked for anything).
OutputTarget ClassifyOutput(const std::optional<std::string>& given, bool existingFolder);
// The same, asking the file system.
OutputTarget ResolveOutput(const std::optional<std::string>& given);

}  // namespace cli
