#pragma once
// The Noise framework's symmetric state during a handshake: the chaining key ck, the
// handshake hash h and the cipher keyed from ck, with the framework's operations on them.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/noise/cipher_state.hpp"
#include "crypto/noise/noise.hpp"

namespace quorbel::crypto::noise {

class SymmetricState {
 public:
  // h is the protocol name padded with zeros (hashed when longer than HASH_LEN); ck = h;
  // no key yet.
  explicit SymmetricState(std::string_view protocol_name);

  // h = SHA-256(h || data).
  void mix_hash(std::span<const std::uint8_t> data);
  // (ck, k) = HKDF(ck, input_key_material); the cipher takes k with its nonce at zero.
  void mix_key(std::span<const std::uint8_t> input_key_material);
  // Encrypts with h as associated data (plain while there is no key), then mixes the
  // ciphertext into h. Returns the bytes written into out.
  std::expected<std::size_t, std::string> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                           std::span<std::uint8_t> out);
  // The reverse: decrypts with h as associated data, then mixes the ciphertext into h.
  std::expected<std::size_t, std::string> decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                           std::span<std::uint8_t> out);

  bool has_key() const { return cipher_.has_key(); }
  const Hash& handshake_hash() const { return h_; }

  // The two transport ciphers, (k1, k2) = HKDF(ck, empty): the first for the initiator's
  // messages. ck and the handshake cipher are wiped; h stays.
  std::pair<CipherState, CipherState> split();

 private:
  SecretKey ck_;
  Hash h_{};
  CipherState cipher_;
};

}  // namespace quorbel::crypto::noise
