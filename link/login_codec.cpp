/*
 * Builds a login request and checks the proof it carries: kProofHalf random bytes, each also
 * written mapped through the table. The instrument and host names go into zero-filled 64-byte
 * fields, and the local address is written low byte first. ProofMatches recomputes the table
 * lookup over a received request.
 */
#include "link/login_codec.h"

#include <cstring>

#include "link/ii_codec.h"

namespace ilink::login {

namespace {

inline constexpr std::size_t kNameField = 64;

// At most 63 characters, NUL, rest zero; null leaves the field zero.
void NameToField(const char* name, std::uint8_t* field) {
  std::memset(field, 0, kNameField);
  if (name == nullptr) return;
  // At most 63 characters are copied, so the last byte of the field always stays 0.
  for (std::size_t i = 0; i < kNameField - 1 && name[i] != '\0'; ++i) {
    field[i] = static_cast<std::uint8_t>(name[i]);
  }
}

}  // namespace

void EncodeRequest(const LoginTable& table, const std::uint8_t* random, const char* instrumentName,
                   const char* hostName, std::uint32_t localAddress, std::uint8_t* out) {
  out[0] = ii::kLoginRequest;
  for (std::size_t k = 0; k < kProofHalf; ++k) {
    out[kRandomOffset + k] = random[k];
    out[kScrambledOffset + k] = table[random[k]];
  }
  NameToField(instrumentName, out + kInstrumentNameOffset);
  NameToField(hostName, out + kHostNameOffset);
  // Low byte first: 0x0A000001 is written as 01 00 00 0A.
  out[kAddressOffset + 0] = static_cast<std::uint8_t>(localAddress);
  out[kAddressOffset + 1] = static_cast<std::uint8_t>(localAddress >> 8);
  out[kAddressOffset + 2] = static_cast<std::uint8_t>(localAddress >> 16);
  out[kAddressOffset + 3] = static_cast<std::uint8_t>(localAddress >> 24);
}

bool ProofMatches(const LoginTable& table, const std::uint8_t* request, std::size_t length) {
  if (request == nullptr || length < kRandomOffset + kProofHalf) return false;
  for (std::size_t k = 0; k < kProofHalf; ++k) {
    // Every scrambled byte must equal the table entry at its random byte; the first mismatch
    // fails.
    if (request[kScrambledOffset + k] != table[request[kRandomOffset + k]]) return false;
  }
  return true;
}

}  // namespace ilink::login
