/*
 * Checks that ErrorText gives the system's words for an errno value and that CallFailed puts the
 * call's name, a colon and a space before them.
 */
#include "platform/posix/posix_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(PosixText, NamesTheCallWithTheSystemsReason) {
  EXPECT_EQ(platform::posix::ErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(platform::posix::CallFailed("open", ENOENT), "open: No such file or directory");
  EXPECT_EQ(platform::posix::CallFailed("sendto", ENETUNREACH), "sendto: Network is unreachable");
  EXPECT_FALSE(platform::posix::ErrorText(-12345).empty()) << "an unknown code still has words";
}

}  // namespace
