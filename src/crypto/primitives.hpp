#pragma once
// The building blocks of every encrypted channel of the program (the audio session and
// the Noise layer of the input link): X25519, SHA-256, HMAC-SHA256, HKDF-SHA256, the
// ChaCha20-Poly1305 AEAD with a 12-byte nonce, random bytes and wiping, all on libsodium.
// Kept apart from the protocols so that each can be checked against its published test
// vectors, and so that the protocols need not call libsodium themselves.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorbel::crypto {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t AEAD_NONCE_LEN = 12;
inline constexpr std::size_t AEAD_TAG_LEN = 16;
inline constexpr std::size_t HASH_LEN = 32;

using Key32 = std::array<std::uint8_t, KEY_LEN>;
using Hash32 = std::array<std::uint8_t, HASH_LEN>;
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

// SHA-256 of the parts one after the other (as of their concatenation).
Hash32 sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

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

// Fills out from the system's random source.
void random_bytes(std::span<std::uint8_t> out);
// A number from the system's random source, every value equally likely.
std::uint32_t random_u32();

// True when a and b hold the same bytes; the time taken does not depend on where they
// differ, so a secret compared with it leaks nothing through timing. Different lengths
// are not equal.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites bytes with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
// The same for secret bytes held in a string (as a key file is read and written).
void wipe(std::string& bytes);

}  // namespace quorbel::crypto
