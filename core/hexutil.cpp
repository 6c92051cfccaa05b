/*
 * Hex encoding and SHA-256 through OpenSSL's EVP interface. Sha256 owns a heap State holding one
 * digest context: update feeds it, and hex finalizes a copy, so hashing can go on afterwards.
 * sha256_hex is the one-shot form built on the class.
 */
#include "core/hexutil.h"

#include <openssl/evp.h>

#include <utility>

namespace tarnwick_core::hexutil {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: the byte 0xa7 gives 'a' then '7'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(new State) {}
Sha256::~Sha256() { delete state_; }
// The moved-from object holds null, so afterwards it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // The old state goes to `other`, whose destructor frees it.
  std::swap(state_, other.state_);
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hex() const {
  // Finalizing a copy leaves the running context untouched, so later update calls still extend the
  // same input.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, state_->ctx);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, digest, &len);
  EVP_MD_CTX_free(copy);
  return hex_encode(std::span<const std::uint8_t>(digest, len));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace tarnwick_core::hexutil
