/*
 * Computes SHA-256 through OpenSSL's EVP interface with one heap-held context. Any failed step
 * frees the context, after which ok() is false, Update does nothing and Finish returns nothing.
 * Finish frees it too, so each object yields at most one digest.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

namespace platform {

// One EVP digest context; null when it could not be made or has failed or finished.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
  void Fail() {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    state_->Fail();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

// state_ is null in an object that was moved from, so this check covers that case as well.
bool Sha256::ok() const { return state_ != nullptr && state_->context != nullptr; }

void Sha256::Update(const void* data, std::size_t length) {
  if (!ok() || length == 0) return;
  // A null pointer with a nonzero length spoils the hash instead of being skipped.
  if (data == nullptr || EVP_DigestUpdate(state_->context, data, length) != 1) state_->Fail();
}

std::optional<Sha256Digest> Sha256::Finish() {
  if (!ok()) return std::nullopt;
  Sha256Digest digest{};
  unsigned int size = 0;
  const bool done = EVP_DigestFinal_ex(state_->context, digest.data(), &size) == 1 && size == digest.size();
  state_->Fail();  // finished: nothing more goes in
  if (!done) return std::nullopt;
  return digest;
}

}  // namespace platform
