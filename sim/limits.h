#pragma once
// The simulator's bounds, in one place: what the wire allows and what it never trusts a
// host beyond.
#include <cstddef>
#include <cstdint>

namespace ardo_sim {

inline constexpr std::uint32_t kMaxFramesPerMessage = 65535;
inline constexpr std::uint32_t kFramePayload = 8192;
// The largest message that still fits in 65535 frames (the last frame is never full).
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{kMaxFramesPerMessage} * kFramePayload - 1;
inline constexpr std::uint32_t kMaxDiscoveryReplyBytes = 512;
// A host message beyond this is not an instrument request: the connection is dropped.
inline constexpr std::size_t kMaxHostMessage = 1u << 20;
// How long the host may leave a frame, a message or an acknowledgement unfinished.
inline constexpr std::uint32_t kDefaultIoTimeoutMs = 5000;
// Every blocking wait is cut into slices this long, so that a stop request is seen soon.
inline constexpr std::uint32_t kPollSliceMs = 100;

}  // namespace ardo_sim
