#pragma once
// The login request (0xF0) and its proof, shared by the host and the simulator.
//
//   offset   0  0xF0
//            1  proof, scrambled half (32): table[random[k]]
//           33  proof, random half (32)
//           65  instrument name (64, NUL-terminated, rest zero)
//          129  host name presented (64, same)
//          193  host's address, host order, little-endian (4)
// Reply: 0xF0, status (1 refused, anything else accepted).
#include <array>
#include <cstddef>
#include <cstdint>

namespace ilink::login {

inline constexpr std::size_t kRequestSize = 197;
inline constexpr std::size_t kProofHalf = 32;
inline constexpr std::size_t kScrambledOffset = 1;
inline constexpr std::size_t kRandomOffset = 33;
inline constexpr std::size_t kInstrumentNameOffset = 65;
inline constexpr std::size_t kHostNameOffset = 129;
inline constexpr std::size_t kAddressOffset = 193;
inline constexpr std::uint8_t kStatusRefused = 1;

using LoginTable = std::array<std::uint8_t, 256>;

void EncodeRequest(const LoginTable& table, const std::uint8_t* random /* kProofHalf */,
                   const char* instrumentName, const char* hostName, std::uint32_t localAddress,
                   std::uint8_t* out /* kRequestSize */);

// True when the scrambled half is the table applied to the random half.
bool ProofMatches(const LoginTable& table, const std::uint8_t* request, std::size_t length);

}  // namespace ilink::login
