#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick_core::hexutil {

// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// SHA-256 of the whole input as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (downloads, card read-back).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Digest of everything fed so far, as hex; the object stays usable for more input.
  std::string hex() const;

 private:
  struct State;
  State* state_;
};

}  // namespace tarnwick_core::hexutil
