#pragma once
// Stand-ins for the instrument's side of a log retrieval, for the tests of the retrieval
// over a ScriptedLink: the download, the replies that make an archive ready at once, a
// small intact archive, and the fixture with a folder to save into.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

#include "link/tcp_instrument_interface.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_link.h"
#include "tests/support/zip_builder.h"
#include "tool/log_retrieval.h"

namespace testretrieval {

// A download of `bytes` in frames of up to 8 KiB that calls `midway` after the first one
// (a file or folder that changes while the archive arrives).
inline tool::ArchiveDownloader DeliveringBytes(const testzip::Bytes& bytes, std::function<void()> midway = {}) {
  return [bytes, midway = std::move(midway)](const ilink::DownloadSink& sink,
                                             const std::atomic<bool>*) -> std::int32_t {
    for (std::size_t at = 0; at < bytes.size(); at += 8192) {
      if (!sink(bytes.data() + at, std::min<std::size_t>(8192, bytes.size() - at))) {
        return ilink::kDownloadWriteFailed;
      }
      if (at == 0 && midway) midway();
    }
    return 0;
  };
}

// The prepare accepted and the first status poll ready.
inline void Ready(testlink::ScriptedLink& link) {
  link.AddReply({0x1D, 0});
  link.AddReply({0x18, 0});
}

inline testzip::Bytes GoodArchive() { return testzip::Archive(testzip::ThreeLogs()); }

// A private folder, a scripted link and a manual clock; Options() saves the archive as
// logs.zip in the folder and polls on the clock, so that the pauses between polls and the
// preparation limit are arithmetic and take no real time.
class RetrievalFixture : public ::testing::Test {
 protected:
  tool::RetrievalOptions Options() {
    tool::RetrievalOptions options;
    options.target = dir_.path() / "logs.zip";
    options.clock = &clock_;
    return options;
  }
  testnet::TempDir dir_;
  testlink::ScriptedLink link_;
  testclock::ManualClock clock_;
};

}  // namespace testretrieval
