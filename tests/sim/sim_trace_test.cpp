// The simulator's trace (sim/trace.h). Named apart from link/'s trace test: test programs
// are named by their file's stem alone.
#include "sim/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A host may send any bytes as its name; the simulator's lines show them escaped.
TEST(Trace, ControlBytesInALineAreShownEscaped) {
  ardo_sim::Trace trace(/*verbose=*/true);
  testing::internal::CaptureStdout();
  trace.Request("login (name \"Q\x1b]0;x\x07\", host \"h\x7f\xc5\x81\")");
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_EQ(shown, "ardo-sim: login (name \"Q\\x1b]0;x\\x07\", host \"h\\x7f\xc5\x81\")\n");
}

}  // namespace
