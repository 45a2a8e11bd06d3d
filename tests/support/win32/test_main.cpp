// The Windows test programs' main: GoogleTest's own, with stdout unbuffered. The C runtime
// buffers a pipe fully, so a test that crashed under CTest would otherwise lose the lines
// it printed before the crash, often all of them.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
