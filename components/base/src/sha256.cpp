/*
 * Computes SHA-256 through OpenSSL's EVP interface, keeping the OpenSSL context out of the header
 * behind state_. Input goes in through any number of update calls and comes out once through
 * finish; digest and hex_digest do the whole sequence for a single text.
 */
#include "tavro/base/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tavro::sha256 {

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

// If initialisation fails after the context was created, state_ is already a complete member, so
// its destructor still frees the context.
Hasher::Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}
// Defaulted here rather than in the header because destroying or moving state_ needs the full
// definition of State.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Hasher::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

// Ends the computation: the context takes no further update or finish without a new
// initialisation, so use one Hasher per message.
Digest Hasher::finish() {
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

Digest digest(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    // High half first: byte 0xba gives "ba". The 64 characters are two for each of the 32 bytes.
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0x0f];
  }
  return out;
}

std::string hex_digest(std::string_view bytes) { return hex(digest(bytes)); }

}  // namespace tavro::sha256
