#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }  // the error bit is clear

}  // namespace

// The algorithm provider and the hash object, with the memory the object lives in:
// Windows 7 wants the caller to supply it. Both handles are null once anything failed or
// the hash was finished.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;
  ~State() { Release(); }
  void Release() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    hash = nullptr;
    algorithm = nullptr;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&s.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    s.algorithm = nullptr;
    return;
  }
  DWORD objectSize = 0;
  ULONG written = 0;
  if (!Succeeded(BCryptGetProperty(s.algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                   sizeof objectSize, &written, 0)) ||
      written != sizeof objectSize) {
    s.Release();
    return;
  }
  s.object.resize(objectSize);
  if (!Succeeded(BCryptCreateHash(s.algorithm, &s.hash, s.object.data(), static_cast<ULONG>(s.object.size()),
                                  nullptr, 0, 0))) {
    s.hash = nullptr;
    s.Release();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

bool Sha256::ok() const { return state_ != nullptr && state_->hash != nullptr; }

void Sha256::Update(const void* data, std::size_t length) {
  if (!ok() || length == 0) return;
  if (data == nullptr) {
    state_->Release();
    return;
  }
  // One call takes at most a ULONG's worth of bytes.
  constexpr std::size_t kMaxChunk = 0x40000000u;
  const auto* bytes = static_cast<const UCHAR*>(data);
  for (std::size_t done = 0; done < length;) {
    const std::size_t chunk = std::min(length - done, kMaxChunk);
    // BCryptHashData takes a non-const pointer but only reads the input.
    if (!Succeeded(
            BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes + done), static_cast<ULONG>(chunk), 0))) {
      state_->Release();
      return;
    }
    done += chunk;
  }
}

std::optional<Sha256Digest> Sha256::Finish() {
  if (!ok()) return std::nullopt;
  Sha256Digest digest{};
  const bool done = Succeeded(
      BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  state_->Release();  // finished: nothing more goes in
  if (!done) return std::nullopt;
  return digest;
}

}  // namespace platform
