// The program tressel itself, started as a user starts it, in a namespace of its own:
// --help and --version print and end with 0 without a display (no Qt platform needed),
// and a start without a display says so in one line on stderr and ends with 1 instead of
// Qt's abort.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/network_fixture.h"

namespace {

using testnet::Process;

// Unset for the program: the GUI tests' own QT_QPA_PLATFORM too.
const testnet::Environment kNoDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

class TresselProgram : public testnet::DirectCableFixture {
 protected:
  struct Run {
    std::optional<int> code;
    std::string output;
  };
  Run Start(const std::vector<std::string>& args) {
    Process program(pair().hostNamespace(), TRESSEL_PATH, args, kNoDisplay);
    EXPECT_TRUE(program.started()) << program.error();
    Run run;
    run.code = program.WaitForExit(std::chrono::seconds(30));
    run.output = program.Output();
    return run;
  }
};

TEST_F(TresselProgram, HelpAndVersionNeedNoDisplay) {
  const Run help = Start({"--help"});
  EXPECT_EQ(help.code, 0) << help.output;
  EXPECT_EQ(help.output.rfind("Usage: tressel", 0), 0u) << help.output;
  EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;

  const Run version = Start({"--version"});
  EXPECT_EQ(version.code, 0) << version.output;
  EXPECT_EQ(version.output, std::string("tressel ") + TRESSEL_VERSION_TEXT + "\n");
}

TEST_F(TresselProgram, WithoutADisplayOneLineAndExitCodeOne) {
  const Run run = Start({});
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_EQ(run.output.rfind("tressel: no display", 0), 0u) << run.output;
  EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: " << run.output;
}

}  // namespace
