// The instrument's logs: the zip it builds (read back with libzip), the uploaded list that
// survives a restart, the prepare/status/download cycle, and the reply streams.
#include "sim/log_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sim/log_store.h"
#include "sim/reply_source.h"
#include "sim/zip_archive.h"
#include "tests/support/netns.h"
#include "tests/support/test_limits.h"
#include "tests/support/wait_until.h"

namespace ardo_sim {
namespace {
namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
  // Binary mode writes the text unchanged, so file sizes match the string lengths in the checks.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ReadAll(ReplySource& source) {
  // The buffer is sized from source.Size(). Each Read must carry on from where the previous one
  // stopped.
  std::string out(static_cast<std::size_t>(source.Size()), '\0');
  // In odd-sized pieces, as frames of any size would take them.
  std::size_t done = 0;
  while (done < out.size()) {
    // For 2000 bytes, for example, this gives reads of 777, 777 and 446.
    const std::size_t n = std::min<std::size_t>(777, out.size() - done);
    EXPECT_TRUE(source.Read(reinterpret_cast<std::uint8_t*>(out.data() + done), n));
    done += n;
  }
  return out;
}

// Entry name -> contents, read with libzip; nothing when the file is no zip.
std::optional<std::map<std::string, std::string>> ReadZip(const fs::path& path) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency, so a damaged zip is reported as no
  // zip.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return std::nullopt;
  std::map<std::string, std::string> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    // libzip stores an entry as it is when deflate would not make it smaller.
    if (stat.size > 1000) {
      EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE) << stat.name;
    }
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    std::string contents(static_cast<std::size_t>(stat.size), '\0');
    // The whole entry must come back in a single read, or the contents compared later would be
    // short.
    EXPECT_EQ(zip_fread(file, contents.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    zip_fclose(file);
    entries[stat.name] = contents;
  }
  zip_close(archive);
  return entries;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder holding a logs folder and a state folder.
  ArchiveTest() : logs_(dir_.path() / "logs"), state_(dir_.path() / "state") {
    fs::create_directories(logs_);
    fs::create_directories(state_);
  }
  // A new LogStore over the same files each time, so building a second one acts as a restart.
  LogStore Store() { return LogStore(logs_, state_ / "uploaded.txt"); }
  ArchiveSettings Settings() {
    ArchiveSettings s;
    s.archive_path = state_ / "archive.zip";
    // No delay and no preparing polls, so an archive is ready at once. Tests that time the prepare
    // override these.
    s.prepare_ms = 0;
    s.prepare_polls = 0;
    return s;
  }
  // Polls until the status is no longer "preparing", within the test limit.
  std::uint8_t AwaitStatus(LogArchive& archive) {
    std::uint8_t status = kStatusPreparing;
    testwait::WaitUntil([&] {
      status = archive.Status();
      return status != kStatusPreparing;
    });
    return status;
  }
  std::map<std::string, std::string> Download(LogArchive& archive) {
    std::string error;
    // Writes the bytes to a file and reads it back with libzip, so the test checks the download as
    // a real zip. On failure it records the test failure and returns an empty map.
    auto source = archive.OpenDownload(&error);
    EXPECT_NE(source, nullptr) << error;
    if (!source) return {};
    const std::string bytes = ReadAll(*source);
    const fs::path copy = dir_.path() / "downloaded.zip";
    WriteFile(copy, bytes);
    auto entries = ReadZip(copy);
    EXPECT_TRUE(entries.has_value()) << "the download is a zip";
    return entries.value_or(std::map<std::string, std::string>{});
  }

  testnet::TempDir dir_;
  fs::path logs_, state_;
  // Never set, so no zip build in these tests is cancelled.
  std::atomic<bool> cancel_{false};
};

TEST_F(ArchiveTest, ZipHoldsEveryLogUnderItsName) {
  WriteFile(logs_ / "a.log", "first log\n");
  WriteFile(logs_ / "b.log", std::string(100000, 'x') + "end\n");
  WriteFile(logs_ / "empty.log", "");
  const std::vector<LogFile> logs = *Store().List(true, nullptr);
  const ZipResult result = BuildZipArchive(logs, state_ / "out.zip", cancel_);
  ASSERT_TRUE(result.ok) << result.error;
  // The empty log still counts as an entry and is stored with empty contents.
  EXPECT_EQ(result.entries, 3u);
  EXPECT_EQ(result.bytes, fs::file_size(state_ / "out.zip"));
  // b.log alone is 100004 bytes, so a result under 10000 bytes shows it was deflated.
  EXPECT_LT(result.bytes, 10000u) << "deflated";
  const auto entries = ReadZip(state_ / "out.zip");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (std::map<std::string, std::string>{{"a.log", "first log\n"},
                                                          {"b.log", std::string(100000, 'x') + "end\n"},
                                                          {"empty.log", ""}}));
  // The build leaves no ".part" file next to the finished archive.
  EXPECT_FALSE(fs::exists(state_ / "out.zip.part"));
}

TEST_F(ArchiveTest, NoLogsGiveAValidEmptyZip) {
  const ZipResult result = BuildZipArchive({}, state_ / "out.zip", cancel_);
  ASSERT_TRUE(result.ok) << result.error;
  // 22 bytes is a zip holding only its end-of-central-directory record.
  EXPECT_EQ(result.bytes, 22u);
  const auto entries = ReadZip(state_ / "out.zip");
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
}

TEST_F(ArchiveTest, AVanishedLogFailsTheBuildAndKeepsTheOldArchive) {
  WriteFile(state_ / "out.zip", "old archive");
  // The listed size of 10 does not matter: the file does not exist, so reading it fails.
  const std::vector<LogFile> logs = {{"gone.log", logs_ / "gone.log", 10}};
  const ZipResult result = BuildZipArchive(logs, state_ / "out.zip", cancel_);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
  // A failed build leaves the existing archive as it was.
  EXPECT_EQ(ReadFile(state_ / "out.zip"), "old archive");
}

TEST_F(ArchiveTest, ListingSkipsHiddenFilesFoldersAndUploadedLogs) {
  WriteFile(logs_ / "b.log", "b");
  WriteFile(logs_ / "a.log", "a");
  WriteFile(logs_ / ".partial.tmp", "hidden");
  fs::create_directories(logs_ / "sub");
  LogStore store = Store();
  ASSERT_TRUE(store.Load(nullptr));
  auto names = [](const std::vector<LogFile>& logs) {
    std::vector<std::string> out;
    for (const LogFile& l : logs) out.push_back(l.name);
    return out;
  };
  // The dot file and the subfolder are left out, and the names come back sorted even though b.log
  // was written first.
  EXPECT_EQ(names(*store.List(false, nullptr)), (std::vector<std::string>{"a.log", "b.log"}));
  std::string error;
  ASSERT_TRUE(store.MarkUploaded({"a.log"}, &error)) << error;
  EXPECT_EQ(names(*store.List(false, nullptr)), (std::vector<std::string>{"b.log"}));
  // List(true) includes uploaded logs, and List(false) leaves them out.
  EXPECT_EQ(names(*store.List(true, nullptr)), (std::vector<std::string>{"a.log", "b.log"}));

  LogStore missing(dir_.path() / "no-such-folder", state_ / "x.txt");
  // A missing logs folder gives no list at all rather than an empty one, along with an error text.
  EXPECT_FALSE(missing.List(true, &error).has_value());
  EXPECT_FALSE(error.empty());
}

TEST_F(ArchiveTest, UploadedListSurvivesARestart) {
  {
    LogStore store = Store();
    ASSERT_TRUE(store.Load(nullptr)) << "a missing list is an empty one";
    EXPECT_EQ(store.UploadedCount(), 0u);
    std::string error;
    ASSERT_TRUE(store.MarkUploaded({"x.log", "y.log"}, &error)) << error;
    ASSERT_TRUE(store.MarkUploaded({"y.log", "z.log"}, &error)) << error;
  }
  LogStore again = Store();
  std::string error;
  ASSERT_TRUE(again.Load(&error)) << error;
  // y.log was marked twice but counts once, which leaves x, y and z.
  EXPECT_EQ(again.UploadedCount(), 3u);
  EXPECT_TRUE(again.IsUploaded("x.log"));
  EXPECT_TRUE(again.IsUploaded("z.log"));
  EXPECT_FALSE(again.IsUploaded("w.log"));
  // The list is saved without leaving its ".tmp" file behind.
  EXPECT_FALSE(fs::exists(state_ / "uploaded.txt.tmp"));
}

TEST_F(ArchiveTest, SampleLogsHaveTheirSizesAreStableAndAreNotRewritten) {
  std::atomic<bool> stop{false};
  std::string error;
  // With no size given, log n gets DefaultSampleLogSize(n) bytes. The stop flag stays false, so
  // creation runs to the end.
  ASSERT_TRUE(CreateSampleLogs(logs_, "QX1", 4, std::nullopt, stop, &error)) << error;
  for (std::uint32_t n = 1; n <= 4; ++n) {
    const fs::path path = logs_ / SampleLogName(n);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), DefaultSampleLogSize(n));
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("QX1 run"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
  EXPECT_NE(DefaultSampleLogSize(1), DefaultSampleLogSize(2)) << "sizes vary";
  const std::string first = ReadFile(logs_ / SampleLogName(1));
  WriteFile(logs_ / SampleLogName(2), "changed by hand");
  // A second call with a higher count adds only the missing log 5 and does not rewrite log 2.
  ASSERT_TRUE(CreateSampleLogs(logs_, "QX1", 5, std::nullopt, stop, &error)) << error;
  EXPECT_EQ(ReadFile(logs_ / SampleLogName(2)), "changed by hand") << "existing logs stay";
  EXPECT_TRUE(fs::exists(logs_ / SampleLogName(5)));

  const fs::path other = dir_.path() / "other";
  // A size that is given applies to every log, overriding the per-log defaults.
  ASSERT_TRUE(CreateSampleLogs(other, "QX1", 2, 100000, stop, &error)) << error;
  EXPECT_EQ(fs::file_size(other / SampleLogName(1)), 100000u);
  EXPECT_EQ(fs::file_size(other / SampleLogName(2)), 100000u);
  const fs::path third = dir_.path() / "third";
  ASSERT_TRUE(CreateSampleLogs(third, "QX1", 1, std::nullopt, stop, &error));
  // The same name and number give the same contents in a different folder.
  EXPECT_EQ(ReadFile(third / SampleLogName(1)), first) << "deterministic";
}

TEST_F(ArchiveTest, PrepareStatusDownloadAndOnlyNewLogsNextTime) {
  WriteFile(logs_ / "one.log", "1");
  WriteFile(logs_ / "two.log", "22");
  LogStore store = Store();
  ASSERT_TRUE(store.Load(nullptr));
  LogArchive archive(store, Settings());
  std::string error;
  EXPECT_EQ(archive.Status(), kStatusNothingPrepared);
  // Nothing is prepared yet, so there is nothing to download.
  EXPECT_EQ(archive.OpenDownload(&error), nullptr);

  ASSERT_TRUE(archive.Prepare(false, &error)) << error;
  ASSERT_EQ(AwaitStatus(archive), kStatusReady);
  EXPECT_EQ(Download(archive), (std::map<std::string, std::string>{{"one.log", "1"}, {"two.log", "22"}}));
  // Downloading alone marks nothing. DownloadCompleted marks the logs that were in the archive.
  EXPECT_EQ(store.UploadedCount(), 0u) << "uploaded only once the last frame went out";
  ASSERT_TRUE(archive.DownloadCompleted(&error)) << error;
  EXPECT_EQ(store.UploadedCount(), 2u);

  WriteFile(logs_ / "three.log", "333");
  ASSERT_TRUE(archive.Prepare(false, &error));
  ASSERT_EQ(AwaitStatus(archive), kStatusReady);
  // Only the log that has not been uploaded goes into this archive.
  EXPECT_EQ(Download(archive), (std::map<std::string, std::string>{{"three.log", "333"}}));
  EXPECT_EQ(archive.facts().entries, 1u);

  ASSERT_TRUE(archive.Prepare(true, &error));
  ASSERT_EQ(AwaitStatus(archive), kStatusReady);
  // The flag asks for every log, including three.log, which was downloaded but never completed.
  EXPECT_EQ(Download(archive).size(), 3u) << "the flag asks for every log";

  // Completing this download marks all three logs, which is why the next unflagged archive is
  // empty.
  ASSERT_TRUE(archive.DownloadCompleted(&error));
  ASSERT_TRUE(archive.Prepare(false, &error));
  ASSERT_EQ(AwaitStatus(archive), kStatusReady);
  EXPECT_TRUE(Download(archive).empty()) << "nothing new: an empty archive";
}

TEST_F(ArchiveTest, StatusSaysPreparingForTheGivenPolls) {
  WriteFile(logs_ / "one.log", "1");
  LogStore store = Store();
  ArchiveSettings settings = Settings();
  settings.prepare_polls = 3;
  LogArchive archive(store, settings);
  std::string error;
  ASSERT_TRUE(archive.Prepare(false, &error));
  // Each Status call uses up one of the three "preparing" polls.
  EXPECT_EQ(archive.Status(), kStatusPreparing);
  EXPECT_EQ(archive.Status(), kStatusPreparing);
  EXPECT_EQ(archive.Status(), kStatusPreparing);
  // A download cannot be opened while the status still reports preparing.
  EXPECT_EQ(archive.OpenDownload(&error), nullptr) << "not ready before the status says so";
  EXPECT_EQ(AwaitStatus(archive), kStatusReady);
  EXPECT_NE(archive.OpenDownload(&error), nullptr);
}

TEST_F(ArchiveTest, StatusSaysPreparingForTheGivenTime) {
  LogStore store = Store();
  ArchiveSettings settings = Settings();
  // With the poll count cleared, the time in prepare_ms decides how long the status says
  // preparing.
  settings.prepare_polls.reset();
  settings.prepare_ms = 300;
  LogArchive archive(store, settings);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(archive.Prepare(false, &error));
  EXPECT_EQ(archive.Status(), kStatusPreparing);
  EXPECT_EQ(AwaitStatus(archive), kStatusReady);
  // The check allows 10 ms less than the 300 ms setting, as slack for clock and scheduling
  // differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

TEST_F(ArchiveTest, UnreadableLogsFolderRefusesThePrepare) {
  LogStore store(dir_.path() / "missing", state_ / "uploaded.txt");
  LogArchive archive(store, Settings());
  std::string error;
  // The prepare fails at once, with an error, and does not leave a pending archive behind.
  EXPECT_FALSE(archive.Prepare(false, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(archive.Status(), kStatusNothingPrepared);
}

TEST_F(ArchiveTest, BlobArchiveIsStreamedNotBuilt) {
  LogStore store = Store();
  ArchiveSettings settings = Settings();
  // With blob_bytes set, the download is a pseudo-random stream of that size, and no zip file is
  // written.
  settings.blob_bytes = 100000;
  LogArchive archive(store, settings);
  std::string error;
  ASSERT_TRUE(archive.Prepare(false, &error));
  ASSERT_EQ(AwaitStatus(archive), kStatusReady);
  auto source = archive.OpenDownload(&error);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Size(), 100000u);
  EXPECT_FALSE(fs::exists(state_ / "archive.zip"));
  PseudoRandomSource same(100000);
  EXPECT_EQ(ReadAll(*source), ReadAll(same));
}

TEST(ReplySources, PseudoRandomBytesDependOnlyOnThePosition) {
  PseudoRandomSource whole(20000), pieces(20000);
  std::vector<std::uint8_t> a(20000), b(20000);
  ASSERT_TRUE(whole.Read(a.data(), a.size()));
  std::size_t done = 0;
  // Uneven pieces, including a one-byte read and one of 8192, must give the same bytes as a single
  // read of the whole stream.
  for (std::size_t step : {1u, 7u, 8u, 8192u, 3u}) {
    ASSERT_TRUE(pieces.Read(b.data() + done, step));
    done += step;
  }
  ASSERT_TRUE(pieces.Read(b.data() + done, b.size() - done));
  EXPECT_EQ(a, b);
  // Not a constant or a short cycle: every byte value shows up.
  std::vector<bool> seen(256);
  for (std::uint8_t v : a) seen[v] = true;
  // All 256 byte values must appear in the 20000 bytes.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
}

TEST(ReplySources, CountingResizedAndBytes) {
  CountingSource counting(600);
  std::vector<std::uint8_t> bytes(600);
  // Byte i holds i mod 251, so byte 250 is 250, byte 251 wraps to 0, and byte 599 is 97.
  ASSERT_TRUE(counting.Read(bytes.data(), 600));
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[250], 250);
  EXPECT_EQ(bytes[251], 0);
  EXPECT_EQ(bytes[599], 599 % 251);

  // Resizing to a larger size pads with zeros. The 0xAA fill checks that the padding is actually
  // written.
  ResizedSource longer(std::make_unique<BytesSource>(std::vector<std::uint8_t>{0xF0, 0x00}), 5);
  std::vector<std::uint8_t> out(5, 0xAA);
  ASSERT_TRUE(longer.Read(out.data(), 5));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xF0, 0, 0, 0, 0}));
  // Resizing to a smaller size keeps only the leading bytes.
  ResizedSource shorter(std::make_unique<BytesSource>(std::vector<std::uint8_t>{0xF0, 0x00}), 1);
  EXPECT_EQ(shorter.Size(), 1u);
  ASSERT_TRUE(shorter.Read(out.data(), 1));
  EXPECT_EQ(out[0], 0xF0);

  BytesSource two({1, 2});
  // A read longer than what is left fails rather than returning fewer bytes.
  EXPECT_FALSE(two.Read(out.data(), 3)) << "never past the end";
}

}  // namespace
}  // namespace ardo_sim
