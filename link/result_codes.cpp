/*
 * Maps a link result code to its text by negating it into a fixed table.
 */
#include "link/result_codes.h"

namespace ilink {

namespace {
constexpr const char* kTexts[kResultCodeTextCount] = {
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
}  // namespace

const char* ResultCodeText(std::int32_t code) {
  // Code 0 gives index 0 and -17 gives index 17; positive codes and -18 or lower return nullptr
  // before the table is read.
  if (code > 0 || code <= -kResultCodeTextCount) return nullptr;
  return kTexts[-code];
}

}  // namespace ilink
