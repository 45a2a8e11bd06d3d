#pragma once
// The command line's run as the program runs it, without a program: the arguments parsed
// as main parses them, an instrument scripted in the test, stdout and stderr recorded, the
// signals given by the test and time on a manual clock. Archives go into a folder of the
// test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/fetch_options.h"
#include "cli/fetch_run.h"
#include "link/instrument_list.h"
#include "tests/support/files.h"
#include "tests/support/manual_clock.h"
#include "tests/support/netns.h"
#include "tests/support/recorded_fetch_output.h"
#include "tests/support/scripted_session.h"

namespace testcli {

class FetchRunFixture : public ::testing::Test {
 protected:
  // The run for these arguments; -1 (and a failure) when they do not parse.
  int Run(const std::vector<std::string>& arguments) {
    const cli::ParseResult parsed = cli::ParseFetchOptions(arguments);
    EXPECT_TRUE(parsed.options.has_value()) << parsed.text;
    if (!parsed.options) return -1;
    cli::FetchServices services;
    services.output = &output_;
    services.signals = &signals_;
    services.makeSession = instrument_.Factory();
    services.listInstruments = [] { return ilink::InstrumentList{}; };
    services.localDateTime = [] { return std::string("20260102-030405"); };
    services.clock = &clock_;
    return cli::RunFetch(*parsed.options, services);
  }
  std::string Folder() const { return dir_.path().string() + "/"; }
  std::filesystem::path In(const std::string& name) const { return dir_.path() / name; }

  testnet::TempDir dir_;
  RecordedOutput output_;
  RecordedSignals signals_;
  testsession::ScriptedInstrument instrument_;
  testclock::ManualClock clock_;
};

}  // namespace testcli
