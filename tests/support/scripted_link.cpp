/*
 * Hands out ScriptedLink's scripted replies in the order they were added, each one only once.
 */
#include "tests/support/scripted_link.h"

#include <algorithm>

namespace testlink {

std::int32_t ScriptedLink::Receive(std::uint8_t* reply, std::uint32_t* replyLength, std::uint32_t capacity) {
  if (replyLength == nullptr) return ilink::kCannotReadResponse;
  *replyLength = 0;
  if (replies_.empty()) return ilink::kCannotReadResponse;  // nothing came in time
  ScriptedReply next = std::move(replies_.front());
  replies_.pop_front();
  // A scripted failure uses up its entry as well, and *replyLength stays at 0.
  if (next.result != 0) return next.result;
  *replyLength = static_cast<std::uint32_t>(next.bytes.size());
  // A 10-byte reply with capacity 8 reports length 10 and copies nothing.
  if (reply != nullptr && next.bytes.size() <= capacity) {
    std::copy(next.bytes.begin(), next.bytes.end(), reply);
  }
  return 0;
}

}  // namespace testlink
