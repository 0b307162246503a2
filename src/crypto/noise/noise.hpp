#pragma once
// The Noise framework as the input link speaks it: the one protocol
// Noise_XX_25519_ChaChaPoly_SHA256 (X25519, ChaCha20-Poly1305 with the 96-bit IETF nonce,
// SHA-256 with its HMAC and the two-output HKDF of the framework), built on the
// primitives of crypto/. Its state objects have a file each: cipher_state.hpp,
// symmetric_state.hpp, handshake_state.hpp and transport_state.hpp.
//
// Every secret (chaining key, cipher keys, ephemeral and static private keys, DH
// outputs) is overwritten with zeros when it is dropped. Errors are short texts; the link
// puts them after its own prefix ("Handshake failed: {}", "Decrypt: {}").

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"

namespace quorbel::crypto::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t KEY_LEN = crypto::KEY_LEN;
inline constexpr std::size_t HASH_LEN = crypto::HASH_LEN;
inline constexpr std::size_t TAG_LEN = crypto::AEAD_TAG_LEN;
// No Noise message, handshake or transport, may be longer than this.
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;

using PublicKey = crypto::Key32;
using Hash = crypto::Hash32;

// 32 secret bytes that are wiped when they go away (copies included).
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, KEY_LEN> bytes);
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, KEY_LEN> span() const { return bytes_; }

 private:
  std::array<std::uint8_t, KEY_LEN> bytes_{};
};

// Makes libsodium ready; the error when it cannot start. Safe to call often.
std::expected<void, std::string> init();

// A fresh X25519 key pair from the operating system's random source.
struct KeyPair {
  SecretKey private_key;
  PublicKey public_key{};
};
std::expected<KeyPair, std::string> generate_keypair();
// The public key of an X25519 private key.
PublicKey public_key_of(const SecretKey& private_key);

}  // namespace quorbel::crypto::noise
