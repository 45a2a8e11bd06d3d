/*
 * Tests how an output argument is classified: ClassifyOutput decides from the given text plus a
 * flag saying whether it names an existing folder, while ResolveOutput looks at the file system
 * itself to set that flag.
 */
#include "cli/output_target.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;
using cli::OutputKind;

TEST(OutputTarget, WhatOutputNames) {
  const struct Case {
    std::optional<std::string> given;
    bool existingFolder;
    OutputKind kind;
  } cases[] = {
      {std::nullopt, false, OutputKind::kDefaultName},
      {"-", false, OutputKind::kStandardOutput},
      {"logs.zip", false, OutputKind::kFile},
      {"logs", false, OutputKind::kFile},
      {"logs", true, OutputKind::kFolder},          // an existing folder
      {"new-folder/", false, OutputKind::kFolder},  // a folder by its slash, existing or not
      {".", true, OutputKind::kFolder},
      {"./-", false, OutputKind::kFile},  // a file named "-" is reachable this way
  };
  for (const auto& c : cases) {
    // The flag is given by the case, so this table touches no files.
    const auto target = cli::ClassifyOutput(c.given, c.existingFolder);
    EXPECT_EQ(target.kind, c.kind) << c.given.value_or("(none)");
    // Only these two kinds are checked for a path; each such case has a value in given, so the
    // dereference holds.
    if (c.kind == OutputKind::kFile || c.kind == OutputKind::kFolder) {
      EXPECT_EQ(target.path, fs::path(*c.given));
    }
  }
}

TEST(OutputTarget, AnExistingFolderIsTakenAsAFolderWithOrWithoutItsSlash) {
  testnet::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(cli::ResolveOutput(dir.path().string()).kind, OutputKind::kFolder);
  EXPECT_EQ(cli::ResolveOutput(dir.path().string() + "/").kind, OutputKind::kFolder);
  // A regular file or a missing path without a trailing slash stays a file.
  EXPECT_EQ(cli::ResolveOutput((dir.path() / "file").string()).kind, OutputKind::kFile);
  EXPECT_EQ(cli::ResolveOutput((dir.path() / "missing").string()).kind, OutputKind::kFile);
}

}  // namespace
