#pragma once
// One direction's cipher of the Noise framework: a key and the implicit 64-bit nonce
// counter, sealing with ChaCha20-Poly1305.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crypto/noise/noise.hpp"

namespace quorbel::crypto::noise {

class CipherState {
 public:
  bool has_key() const { return has_key_; }
  void initialize_key(const SecretKey& key);
  std::uint64_t nonce() const { return nonce_; }
  // out must hold plaintext.size() + TAG_LEN bytes (or plaintext.size() without a key).
  // Returns the bytes written. Fails when the nonce counter is used up.
  std::expected<std::size_t, std::string> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                          std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out);
  // out must hold ciphertext.size() - TAG_LEN bytes. The nonce advances only on success.
  std::expected<std::size_t, std::string> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                          std::span<const std::uint8_t> ciphertext,
                                                          std::span<std::uint8_t> out);

 private:
  SecretKey key_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

}  // namespace quorbel::crypto::noise
