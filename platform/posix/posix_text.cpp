#include "platform/posix/posix_text.h"

#include <string.h>

namespace platform::posix {

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text); take either.
[[maybe_unused]] const char* Chosen(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* Chosen(const char* result, const char*) { return result; }

}  // namespace

std::string ErrorText(int error) {
  char buffer[128] = {};
  return Chosen(strerror_r(error, buffer, sizeof buffer), buffer);
}

std::string CallFailed(std::string_view call, int error) { return std::string(call) + ": " + ErrorText(error); }

}  // namespace platform::posix
