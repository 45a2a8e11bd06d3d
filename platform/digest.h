#pragma once
// SHA-256 of a stream of bytes, from the system's own well-kept implementation: OpenSSL's
// libcrypto on Linux, the Windows cryptography API (BCrypt) on Windows. Nothing here is a
// digest of our own making.
//
// A Sha256 is fed with Update as the bytes come and ended once with Finish. It belongs to
// one thread at a time. A failure of the system's implementation (it cannot be set up, or
// an update fails) is kept, and Finish then gives nothing: a digest that may be wrong is
// never handed out.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  // False once anything has failed, or after Finish.
  bool ok() const;

  // Adds bytes (any length, also 0; data may be null only when length is 0).
  void Update(const void* data, std::size_t length);

  // The digest of everything given; nothing when something failed. Ends the stream: later
  // Updates are ignored and a second Finish gives nothing.
  std::optional<Sha256Digest> Finish();

 private:
  struct State;  // the system's hash object
  std::unique_ptr<State> state_;
};

// The digest of one buffer; nothing when the system's implementation failed.
std::optional<Sha256Digest> Sha256Of(const void* data, std::size_t length);

// Lower-case hexadecimal, 64 characters, as sha256sum prints it.
std::string HexDigest(const Sha256Digest& digest);

}  // namespace platform
