#pragma once
// The building blocks of the audio session key: X25519, HMAC-SHA256, HKDF-SHA256 and the
// ChaCha20-Poly1305 AEAD with a 12-byte nonce, all on libsodium. Kept apart from the
// session cipher so that each can be checked against its published test vectors.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorbel::audio::crypto {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t AEAD_NONCE_LEN = 12;
inline constexpr std::size_t AEAD_TAG_LEN = 16;

using Key32 = std::array<std::uint8_t, KEY_LEN>;
using AeadNonce = std::array<std::uint8_t, AEAD_NONCE_LEN>;

// Initialises libsodium once per process; safe from any thread. Returns false only when
// the library cannot start (no usable random source).
bool ensure_sodium();

// A fresh X25519 secret from the system's random source and its public key. The caller
// wipes the secret.
struct EphemeralKey {
  Key32 secret{};
  Key32 public_key{};
  EphemeralKey();
  ~EphemeralKey();
  EphemeralKey(const EphemeralKey&) = delete;
  EphemeralKey& operator=(const EphemeralKey&) = delete;
};

// X25519(secret, peer public). Fails when the result is all zeros, which happens only for
// a low-order peer key: such a peer would make the "shared" secret known to anyone.
std::expected<Key32, std::string> x25519(std::span<const std::uint8_t, KEY_LEN> secret,
                                         std::span<const std::uint8_t, KEY_LEN> peer_public);

// The public key of an X25519 secret.
Key32 x25519_public(std::span<const std::uint8_t, KEY_LEN> secret);

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF-SHA256 extract-then-expand; length at most 255 * 32 bytes (longer is cut there).
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length);

// Seals plaintext into out (which must hold plaintext.size() + 16 bytes): ciphertext then
// tag. False when the AEAD reports a failure.
bool aead_seal(std::span<const std::uint8_t, KEY_LEN> key, std::span<const std::uint8_t, AEAD_NONCE_LEN> nonce,
               std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);

// Opens ciphertext-with-tag into out (which must hold sealed.size() - 16 bytes). False when
// the input is shorter than a tag or the tag does not verify; out is then zeroed.
bool aead_open(std::span<const std::uint8_t, KEY_LEN> key, std::span<const std::uint8_t, AEAD_NONCE_LEN> nonce,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);

// Overwrites bytes with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace quorbel::audio::crypto
