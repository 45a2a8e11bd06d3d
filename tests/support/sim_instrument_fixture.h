#pragma once
// The parts a simulated instrument is made of, over a private folder, for the tests of the
// instrument's answers and of its framing: an empty logs folder and the list of uploaded
// logs, the archive (prepared for as many status polls as the test says, or for its usual
// time), counters kept without a file, a quiet trace, the name QX1 with the test's login
// table, and no faults. A test sets what else it needs before its first request.
//
// Header only: the simulator's library is linked by the tests of sim/, not by the support
// library, which the Windows build also compiles.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "link/wire/login_codec.h"
#include "sim/faults.h"
#include "sim/instrument.h"
#include "sim/log_archive.h"
#include "sim/log_store.h"
#include "sim/stats.h"
#include "sim/trace.h"
#include "tests/support/netns.h"

namespace testsim {

class InstrumentFixture : public ::testing::Test {
 protected:
  explicit InstrumentFixture(const ilink::login::LoginTable& table,
                             std::optional<std::uint32_t> prepare_polls = std::nullopt)
      : store_(dir_.path() / "logs", dir_.path() / "uploaded.txt"), stats_(std::nullopt), trace_(false) {
    std::filesystem::create_directories(dir_.path() / "logs");
    ardo_sim::ArchiveSettings settings;
    settings.archive_path = dir_.path() / "archive.zip";
    settings.prepare_polls = prepare_polls;
    archive_ = std::make_unique<ardo_sim::LogArchive>(store_, settings);
    config_.identity.name = "QX1";
    config_.login_table = table;
  }

  testnet::TempDir dir_;
  ardo_sim::LogStore store_;
  std::unique_ptr<ardo_sim::LogArchive> archive_;
  ardo_sim::Stats stats_;
  ardo_sim::Trace trace_;
  ardo_sim::InstrumentConfig config_;
  ardo_sim::Faults faults_;
};

}  // namespace testsim
