/*
 * Checks ResultCodeText, which maps a result code to its display text. Codes 0 down to -17 each
 * have a text in table order, and 1, -19 and the login-failure code all get a null pointer.
 */
#include "link/result_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ResultCodes, EveryTextOfTheTable) {
  const char* const expected[] = {
      "No Error",
      "Device Not Connected",
      "Cannot Send Message",
      "Out Message Size",
      "Cannot Read Response",
      "Return Synchronization",
      "Return Mismatch",
      "Cannot Request Size",
      "Cannot Get Size",
      "In Size Response",
      "Cannot Get ID",
      "Device Not Open",
      "Can't Get Pipe Info",
      "Message Synchronization",
      "Size Request Mismatch",
      "Message Header Too Big",
      "Big Message Declined",
      "Cannot Send Big Payload",
  };
  // Index i is tested as code -i, so expected[4] must be the text for -4, Cannot Read Response.
  for (int i = 0; i < 18; ++i) {
    ASSERT_NE(ilink::ResultCodeText(-i), nullptr) << i;
    EXPECT_EQ(std::string(ilink::ResultCodeText(-i)), expected[i]) << i;
  }
}

TEST(ResultCodes, CodesOutsideTheTableHaveNoText) {
  EXPECT_EQ(ilink::ResultCodeText(ilink::kLoginFailedInstrumentAnswers), nullptr);
  EXPECT_EQ(ilink::ResultCodeText(1), nullptr);
  EXPECT_EQ(ilink::ResultCodeText(-19), nullptr);
}

}  // namespace
