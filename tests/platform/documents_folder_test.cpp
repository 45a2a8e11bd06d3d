// The documents folder outside Windows: the XDG user directory as xdg-user-dirs writes it,
// then ~/Documents, then the home folder.
#include "platform/documents_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;
using testnet::ScopedEnv;
using testnet::TempDir;

TEST(UserDirFromText, ReadsTheKeyAsXdgUserDirsWritesIt) {
  const fs::path home = "/home/u";
  struct Case {
    const char* text;
    std::optional<fs::path> folder;
  } cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", home / "Documents"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\r\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\r\n",
       home / "Dokumente"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", fs::path("/srv/docs")},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home},  // switched off: the home folder
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home / "My \"Docs\""},
      {"  XDG_DOCUMENTS_DIR = \"$HOME/A\"  \nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n",
       home / "B"},  // the last one holds
      {"#XDG_DOCUMENTS_DIR=\"$HOME/A\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DOCUMENTS_DIRX=\"$HOME/A\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOMEX/A\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::UserDirFromText(c.text, "XDG_DOCUMENTS_DIR", home), c.folder) << c.text;
  }
}

class DocumentsFolder : public ::testing::Test {
 protected:
  void Write(const fs::path& config, const std::string& text) {
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << text;
  }
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path().string()};
  std::optional<ScopedEnv> configEnv_;
};

TEST_F(DocumentsFolder, TheUserDirectoryWhenItExistsThenDocumentsThenHome) {
  configEnv_.emplace("XDG_CONFIG_HOME", "");
  // Nothing but the home folder.
  EXPECT_EQ(platform::DocumentsFolder(), home_.path());
  // ~/Documents once it exists.
  fs::create_directories(home_.path() / "Documents");
  EXPECT_EQ(platform::DocumentsFolder(), home_.path() / "Documents");
  // The user directory, in ~/.config when XDG_CONFIG_HOME is unset or empty, but only
  // once the folder it names exists.
  Write(home_.path() / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n");
  EXPECT_EQ(platform::DocumentsFolder(), home_.path() / "Documents");
  fs::create_directories(home_.path() / "Papiere");
  EXPECT_EQ(platform::DocumentsFolder(), home_.path() / "Papiere");
}

TEST_F(DocumentsFolder, XdgConfigHomeHoldsTheUserDirectories) {
  TempDir config;
  configEnv_.emplace("XDG_CONFIG_HOME", config.path().string());
  Write(home_.path() / ".config", "XDG_DOCUMENTS_DIR=\"$HOME\"\n");
  fs::create_directories(home_.path() / "Elsewhere");
  Write(config.path(), "XDG_DOCUMENTS_DIR=\"" + (home_.path() / "Elsewhere").string() + "\"\n");
  EXPECT_EQ(platform::DocumentsFolder(), home_.path() / "Elsewhere");
  // A relative XDG_CONFIG_HOME is no setting at all.
  configEnv_.reset();
  configEnv_.emplace("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(platform::DocumentsFolder(), home_.path());
}

}  // namespace
