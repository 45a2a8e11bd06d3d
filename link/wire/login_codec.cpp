/*
 * Builds the 197-byte login request and checks its proof, whose scrambled half is each random byte
 * passed through the shared 256-entry table.
 */
#include "link/wire/login_codec.h"

#include "link/wire/ii_codec.h"
#include "link/wire/name_field.h"
#include "platform/byte_order.h"

namespace ilink::login {

void EncodeRequest(const LoginTable& table, const std::uint8_t* random, const char* instrumentName,
                   const char* hostName, std::uint32_t localAddress, std::uint8_t* out) {
  out[0] = ii::kLoginRequest;
  for (std::size_t k = 0; k < kProofHalf; ++k) {
    out[kRandomOffset + k] = random[k];
    out[kScrambledOffset + k] = table[random[k]];
  }
  NameToField(instrumentName, out + kInstrumentNameOffset);
  NameToField(hostName, out + kHostNameOffset);
  platform::WriteLittleEndian32(localAddress, out + kAddressOffset);
}

bool ProofMatches(const LoginTable& table, const std::uint8_t* request, std::size_t length) {
  // Only the two proof halves, bytes 1 to 64, are read, so any request of 65 bytes or more can be
  // checked; the names and the address are not looked at.
  if (request == nullptr || length < kRandomOffset + kProofHalf) return false;
  for (std::size_t k = 0; k < kProofHalf; ++k) {
    if (request[kScrambledOffset + k] != table[request[kRandomOffset + k]]) return false;
  }
  return true;
}

}  // namespace ilink::login
