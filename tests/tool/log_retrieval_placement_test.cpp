/*
 * Tests what the retrieval does with an archive once it has arrived: whether an empty archive is
 * kept, whether it replaces a file of the target name or goes beside it, how the bytes reach a
 * stream through a spool in the temporary folder, and that the reported digest is of the bytes
 * written. Each test scripts a ready instrument on a link and delivers a built zip archive through
 * the delivery double. The stream tests point TMPDIR at a folder of their own, so the spool's
 * removal can be checked there.
 */
#include "tool/log_retrieval.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "tests/support/files.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/recorded_fetch_output.h"
#include "tests/support/retrieval_doubles.h"
#include "tests/support/zip_builder.h"
#include "tool/words/byte_size.h"
#include "tool/words/outcome_words.h"

// What becomes of an archive once it has arrived: kept or not (skipEmpty), where (replace,
// or beside a file that appeared meanwhile), the private spool for a stream, the digest.
namespace {

namespace fs = std::filesystem;
using testretrieval::DeliveringBytes;
using testretrieval::GoodArchive;
using testretrieval::Ready;
using tool::RetrievalResult;

// A file that cannot be opened reads as the empty string, so a missing file shows up as a mismatch
// in the expectations.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string Text(const testzip::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// If the digest cannot be computed, HexOf gives the empty string, so a failing digest compares
// unequal to the outcome's instead of failing the test harness.
std::string HexOf(const testzip::Bytes& bytes) {
  const auto digest = platform::Sha256Of(bytes.data(), bytes.size());
  return digest ? platform::HexDigest(*digest) : "";
}

// Larger than one block of the copy to a stream, stored so that it stays that large.
testzip::Bytes LargeArchive() {
  // Log texts are appended until the text is over 300000 bytes, so the archive spans several
  // blocks of the copy to a stream.
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += testzip::LogText(i);
  return testzip::Archive({{"big.log", text, false}});
}

class LogRetrievalPlacement : public testretrieval::RetrievalFixture {
 protected:
  // Retrieve scripts the fixture's link as ready, then passes `midway` to the delivery double,
  // which calls it once the bytes are in.
  tool::RetrievalOutcome Retrieve(const testzip::Bytes& bytes, const tool::RetrievalOptions& options,
                                  std::function<void()> midway = {}) {
    Ready(link_);
    return tool::RetrieveLogArchive(link_, DeliveringBytes(bytes, std::move(midway)), options);
  }
};

// A file that was not there when the retrieval began is nobody's to replace: neither an
// empty archive (which is then not kept) nor a good one takes its place, whatever the
// caller allowed.
TEST_F(LogRetrievalPlacement, AFileThatAppearsMeanwhileIsNeverReplacedNorRemovedEvenWhenReplacingIsAllowed) {
  const struct {
    const char* what;
    testzip::Bytes archive;
    bool skipEmpty;
    std::vector<std::string> names;  // the folder afterwards
  } cases[] = {
      {"empty archive, skip-empty", testzip::Archive({}), true, {"logs.zip"}},
      {"good archive", GoodArchive(), false, {"logs-1.zip", "logs.zip"}},
      {"good archive, skip-empty", GoodArchive(), true, {"logs-1.zip", "logs.zip"}},
  };
  for (const auto& c : cases) {
    testnet::TempDir dir;
    auto options = Options();
    options.target = dir.path() / "logs.zip";
    options.replaceAllowed = true;
    options.skipEmpty = c.skipEmpty;
    testlink::ScriptedLink link;
    Ready(link);
    const auto outcome = tool::RetrieveLogArchive(
        link, DeliveringBytes(c.archive, [&] { WriteAll(options.target, "someone else's file"); }), options);
    ASSERT_EQ(outcome.result, RetrievalResult::kSaved) << c.what << ": " << outcome.reason;
    EXPECT_EQ(ReadAll(options.target), "someone else's file") << c.what;
    EXPECT_EQ(testfiles::FolderNames(dir.path()), c.names) << c.what;
    // nothingNew holds only in the case that left the intruding file alone in the folder, the
    // empty archive that was not kept.
    EXPECT_EQ(outcome.nothingNew, c.names.size() == 1) << c.what;
  }
}

TEST_F(LogRetrievalPlacement, AFileThatWasThereIsReplacedOnlyByAnArchiveThatHoldsLogFiles) {
  // When the archive is empty, skipEmpty drops it and last week's file stays. When it holds log
  // files, it replaces last week's file in place. Either way the folder ends with the single name.
  for (const bool empty : {true, false}) {
    testnet::TempDir dir;
    auto options = Options();
    options.target = dir.path() / "logs.zip";
    options.replaceAllowed = true;
    options.skipEmpty = true;
    WriteAll(options.target, "last week's archive");
    testlink::ScriptedLink link;
    Ready(link);
    const testzip::Bytes archive = empty ? testzip::Archive({}) : GoodArchive();
    const auto outcome = tool::RetrieveLogArchive(link, DeliveringBytes(archive), options);
    ASSERT_EQ(outcome.result, RetrievalResult::kSaved) << outcome.reason;
    EXPECT_EQ(outcome.nothingNew, empty);
    EXPECT_EQ(ReadAll(options.target), empty ? "last week's archive" : Text(archive));
    EXPECT_EQ(testfiles::FolderNames(dir.path()), std::vector<std::string>{"logs.zip"});
    EXPECT_EQ(tool::OutcomeWord(outcome), std::string(empty ? "nothing-new" : "saved"));
    EXPECT_EQ(tool::ExitCodeFor(outcome), tool::kExitSaved);
    EXPECT_EQ(outcome.path.empty(), empty) << "nothing kept has no path";
  }
}

TEST_F(LogRetrievalPlacement, TheDigestIsOfTheBytesWritten) {
  const testzip::Bytes archive = GoodArchive();
  const auto outcome = Retrieve(archive, Options());
  ASSERT_EQ(outcome.result, RetrievalResult::kSaved) << outcome.reason;
  ASSERT_TRUE(outcome.sha256.has_value());
  EXPECT_EQ(*outcome.sha256, HexOf(archive));
  // SHA-256 is 32 bytes, two hex characters each.
  EXPECT_EQ(outcome.sha256->size(), 64u);
}

// The stream gets the checked archive; nothing is left of the spool in the temporary
// folder, whatever the ending.
class LogRetrievalStream : public LogRetrievalPlacement {
 protected:
  // spoolBase_ is declared before tmp_, so it is built first and its path exists when tmp_ sets
  // TMPDIR for the fixture's lifetime.
  LogRetrievalStream() : tmp_("TMPDIR", spoolBase_.path().string()) {}
  tool::RetrievalOptions StreamOptions() {
    auto options = Options();
    // With the target cleared, the stream is the only destination.
    options.target.clear();
    options.stream = &stream_;
    return options;
  }
  testnet::TempDir spoolBase_;
  testnet::ScopedEnv tmp_;
  testcli::RecordedStream stream_;
};

TEST_F(LogRetrievalStream, TheCheckedArchiveGoesToTheStreamAndTheSpoolIsRemoved) {
  const testzip::Bytes archive = GoodArchive();
  const auto outcome = Retrieve(archive, StreamOptions());
  ASSERT_EQ(outcome.result, RetrievalResult::kSaved) << outcome.reason;
  EXPECT_TRUE(outcome.toStream);
  EXPECT_TRUE(outcome.path.empty());
  EXPECT_EQ(stream_.bytes, Text(archive));
  EXPECT_EQ(outcome.sha256.value_or(""), HexOf(archive));
  EXPECT_TRUE(testfiles::FolderNames(spoolBase_.path()).empty());
  // Both folders stay empty: the spool is gone from the temporary folder, and no file was made
  // beside the fixture's target.
  EXPECT_TRUE(testfiles::FolderNames(dir_.path()).empty());
  EXPECT_EQ(tool::DescribeOutcome(outcome), "Wrote " + tool::HumanBytes(archive.size()) + " to stdout.");
  EXPECT_EQ(tool::ExitCodeFor(outcome), tool::kExitSaved);
}

TEST_F(LogRetrievalStream, EveryEndingLeavesNoSpoolAndSaysWhatTheReaderGot) {
  const struct {
    const char* what;
    testzip::Bytes archive;
    long long failAfter;
    bool cancelMidway;
    bool skipEmpty;
    const char* word;
    const char* sentence;
  } cases[] = {
      {"damaged", testzip::Bytes(20000, 0x55), -1, false, false, "damaged", ", but "},
      {"reader gone", GoodArchive(), 100, false, false, "write-failed",
       "could not be written to stdout (write: Broken pipe); what the reader got is incomplete."},
      {"cancelled while writing", LargeArchive(), -1, true, false, "write-failed",
       "could not be written to stdout (interrupted)"},
      {"empty, skip-empty", testzip::Archive({}), -1, false, true, "nothing-new", "Nothing new"},
  };
  for (const auto& c : cases) {
    testcli::RecordedStream stream;
    stream.failAfter = c.failAfter;
    tool::CancelToken cancel;
    // The cancel is set from the stream's write callback the way a signal handler sets it, so it
    // lands while the large archive is being copied out, and the reader must get fewer bytes than
    // the archive holds.
    if (c.cancelMidway) stream.onWrite = [&] { cancel.CancelFromSignal(); };
    auto options = StreamOptions();
    options.stream = &stream;
    options.cancel = &cancel;
    options.skipEmpty = c.skipEmpty;
    testlink::ScriptedLink link;
    Ready(link);
    const auto outcome = tool::RetrieveLogArchive(link, DeliveringBytes(c.archive), options);
    EXPECT_EQ(tool::OutcomeWord(outcome), std::string(c.word)) << c.what << ": " << outcome.reason;
    EXPECT_NE(tool::DescribeOutcome(outcome).find(c.sentence), std::string::npos)
        << c.what << ": " << tool::DescribeOutcome(outcome);
    EXPECT_TRUE(testfiles::FolderNames(spoolBase_.path()).empty()) << c.what;
    if (c.cancelMidway) {
      // With signal 15 passed, the exit code is 143, which is 128 plus the signal number.
      EXPECT_EQ(tool::ExitCodeFor(outcome, 15), 143) << c.what;
      EXPECT_LT(stream.bytes.size(), c.archive.size()) << c.what;
    }
    if (c.skipEmpty) {
      // An empty archive under skipEmpty leaves the stream without a single byte.
      EXPECT_EQ(stream.bytes, "") << c.what;
    }
  }
}

}  // namespace
