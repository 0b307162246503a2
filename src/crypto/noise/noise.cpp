#include "crypto/noise/noise.hpp"

#include <algorithm>

namespace quorbel::crypto::noise {

SecretKey::SecretKey(std::span<const std::uint8_t, KEY_LEN> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() { crypto::wipe(bytes_); }

std::expected<void, std::string> init() {
  if (!crypto::ensure_sodium()) return std::unexpected(std::string("libsodium could not be initialised"));
  return {};
}

std::expected<KeyPair, std::string> generate_keypair() {
  if (auto ok = init(); !ok) return std::unexpected(ok.error());
  KeyPair pair;
  crypto::random_bytes(std::span(pair.private_key.data(), KEY_LEN));
  pair.public_key = public_key_of(pair.private_key);
  return pair;
}

PublicKey public_key_of(const SecretKey& private_key) { return crypto::x25519_public(private_key.span()); }

}  // namespace quorbel::crypto::noise
