// Windows paths through the platform and the output name: the program's own path, the
// name the archive is saved under, and the folder "Open Containing Folder" opens.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/terminal.h"
#include "tool/words/output_name.h"

namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, NamesThisProgramWithItsExtensionByAnAbsolutePath) {
  const auto path = platform::ExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "win32_paths_test.exe");
  EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST(ArchivePathFor, ReplacesTheLastExtensionOfAWindowsPath) {
  const struct {
    const wchar_t* chosen;
    const wchar_t* saved;
  } cases[] = {
      {L"C:\\Logs\\logs.txt", L"C:\\Logs\\logs.zip"},
      {L"C:\\Logs\\logs", L"C:\\Logs\\logs.zip"},
      {L"C:\\Logs\\logs.tar.gz", L"C:\\Logs\\logs.tar.zip"},
      {L"C:\\v1.2\\logs", L"C:\\v1.2\\logs.zip"},
      {L"D:\\logs.zip", L"D:\\logs.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::ArchivePathFor(c.chosen).native(), c.saved);
}

TEST(ContainingFolder, IsTheFolderOfTheSavedFileAndADriveRootStaysTheRoot) {
  EXPECT_EQ(tool::ContainingFolder(L"C:\\Logs\\logs.zip").native(), L"C:\\Logs");
  EXPECT_EQ(tool::ContainingFolder(L"D:\\logs.zip").native(), L"D:\\");
}

TEST(IsTerminal, AStreamRedirectedToAPipeOrFileIsNoTerminal) {
  // CTest reads the test's output through a pipe.
  EXPECT_FALSE(platform::IsTerminal(platform::StandardStream::kOutput));
  EXPECT_FALSE(platform::IsTerminal(platform::StandardStream::kError));
}

}  // namespace
