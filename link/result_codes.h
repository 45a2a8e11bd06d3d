#pragma once
// Result codes of the instrument link: 0 success, negative failure. The table of texts is
// shared by all links and indexed by the negated code; -18 is ours alone and has none.
#include <cstdint>

namespace ilink {

inline constexpr std::int32_t kNoError = 0;
inline constexpr std::int32_t kDeviceNotConnected = -1;
inline constexpr std::int32_t kCannotSendMessage = -2;
inline constexpr std::int32_t kOutMessageSize = -3;
inline constexpr std::int32_t kCannotReadResponse = -4;
inline constexpr std::int32_t kReturnSynchronization = -5;
inline constexpr std::int32_t kReturnMismatch = -6;
inline constexpr std::int32_t kCannotRequestSize = -7;
inline constexpr std::int32_t kCannotGetSize = -8;
inline constexpr std::int32_t kInSizeResponse = -9;
inline constexpr std::int32_t kCannotGetId = -10;
inline constexpr std::int32_t kDeviceNotOpen = -11;
inline constexpr std::int32_t kCantGetPipeInfo = -12;
inline constexpr std::int32_t kMessageSynchronization = -13;
inline constexpr std::int32_t kSizeRequestMismatch = -14;
inline constexpr std::int32_t kMessageHeaderTooBig = -15;
inline constexpr std::int32_t kBigMessageDeclined = -16;
inline constexpr std::int32_t kCannotSendBigPayload = -17;
// On a direct cable: the login failed but the instrument still answers a probe.
inline constexpr std::int32_t kLoginFailedInstrumentAnswers = -18;

inline constexpr int kResultCodeTextCount = 18;

// The table's text for codes 0 to -17; nullptr for every other code (-18 included).
const char* ResultCodeText(std::int32_t code);

}  // namespace ilink
