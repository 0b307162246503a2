#include "crypto/noise/cipher_state.hpp"

#include <cstring>
#include <limits>

namespace quorbel::crypto::noise {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The framework's nonce for ChaChaPoly: four zero bytes, then the counter little-endian.
crypto::AeadNonce make_nonce(std::uint64_t n) {
  crypto::AeadNonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// 2^64 - 1 is reserved by the framework; a cipher that reaches it is used up.
constexpr std::uint64_t NONCE_LIMIT = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void CipherState::initialize_key(const SecretKey& key) {
  key_ = key;
  has_key_ = true;
  nonce_ = 0;
}

std::expected<std::size_t, std::string> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < plaintext.size()) return fail("output buffer too small");
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  if (out.size() < plaintext.size() + TAG_LEN) return fail("output buffer too small");
  if (nonce_ == NONCE_LIMIT) return fail("nonce exhausted");
  if (!crypto::aead_seal(key_.span(), make_nonce(nonce_), plaintext, ad, out)) return fail("encryption failed");
  ++nonce_;
  return plaintext.size() + TAG_LEN;
}

std::expected<std::size_t, std::string> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                     std::span<const std::uint8_t> ciphertext,
                                                                     std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return fail("output buffer too small");
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (ciphertext.size() < TAG_LEN) return fail("message shorter than its authentication tag");
  if (out.size() < ciphertext.size() - TAG_LEN) return fail("output buffer too small");
  if (nonce_ == NONCE_LIMIT) return fail("nonce exhausted");
  if (!crypto::aead_open(key_.span(), make_nonce(nonce_), ciphertext, ad, out)) {
    return fail("decryption failed (message altered or out of order)");
  }
  ++nonce_;
  return ciphertext.size() - TAG_LEN;
}

}  // namespace quorbel::crypto::noise
