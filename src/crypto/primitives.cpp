#include "crypto/primitives.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace quorbel::crypto {

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::uint32_t random_u32() {
  ensure_sodium();
  return randombytes_random();
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Hash32 sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const auto& part : parts) crypto_hash_sha256_update(&state, part.data(), part.size());
  Hash32 out{};
  crypto_hash_sha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

EphemeralKey::EphemeralKey() {
  random_bytes(secret);
  crypto_scalarmult_base(public_key.data(), secret.data());
}

EphemeralKey::~EphemeralKey() { wipe(secret); }

std::expected<Key32, std::string> x25519(std::span<const std::uint8_t, KEY_LEN> secret,
                                         std::span<const std::uint8_t, KEY_LEN> peer_public) {
  ensure_sodium();
  Key32 out{};
  // libsodium refuses an all-zero result itself.
  if (crypto_scalarmult(out.data(), secret.data(), peer_public.data()) != 0) {
    wipe(out);
    return std::unexpected(std::string("low-order public key"));
  }
  return out;
}

Key32 x25519_public(std::span<const std::uint8_t, KEY_LEN> secret) {
  ensure_sodium();
  Key32 out{};
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  std::array<std::uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  length = std::min<std::size_t>(length, 255 * 32);
  // An absent salt is a block of zeros the length of the hash.
  const std::array<std::uint8_t, 32> zero_salt{};
  auto prk = hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt, ikm);

  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::array<std::uint8_t, 32> block{};
  std::size_t block_len = 0;
  std::vector<std::uint8_t> input;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    input.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(block_len));
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    block = hmac_sha256(prk, input);
    block_len = block.size();
    std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  wipe(prk);
  wipe(block);
  wipe(input);
  return out;
}

bool aead_seal(std::span<const std::uint8_t, KEY_LEN> key, std::span<const std::uint8_t, AEAD_NONCE_LEN> nonce,
               std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  if (out.size() < plaintext.size() + AEAD_TAG_LEN) return false;
  ensure_sodium();
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                   ad.data(), ad.size(), nullptr, nonce.data(), key.data()) == 0 &&
         written == plaintext.size() + AEAD_TAG_LEN;
}

bool aead_open(std::span<const std::uint8_t, KEY_LEN> key, std::span<const std::uint8_t, AEAD_NONCE_LEN> nonce,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  if (sealed.size() < AEAD_TAG_LEN || out.size() < sealed.size() - AEAD_TAG_LEN) return false;
  ensure_sodium();
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
    wipe(out.first(sealed.size() - AEAD_TAG_LEN));
    return false;
  }
  return true;
}

}  // namespace quorbel::crypto
