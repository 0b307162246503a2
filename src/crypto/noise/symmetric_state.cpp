#include "crypto/noise/symmetric_state.hpp"

#include <algorithm>
#include <vector>

namespace quorbel::crypto::noise {

namespace {

// The framework's HKDF with two outputs: temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01);
// out2 = HMAC(temp, out1 || 0x02). That is HKDF-SHA256 with ck as the salt, no info and
// 64 bytes of output.
void hkdf2(const SecretKey& chaining_key, std::span<const std::uint8_t> ikm, SecretKey& out1, SecretKey& out2) {
  std::vector<std::uint8_t> okm = crypto::hkdf_sha256(chaining_key.span(), ikm, {}, 2 * HASH_LEN);
  std::copy_n(okm.begin(), HASH_LEN, out1.data());
  std::copy_n(okm.begin() + HASH_LEN, HASH_LEN, out2.data());
  crypto::wipe(okm);
}

}  // namespace

SymmetricState::SymmetricState(std::string_view protocol_name) {
  auto name = std::span(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
  if (name.size() <= HASH_LEN) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = crypto::sha256({name});
  }
  std::copy(h_.begin(), h_.end(), ck_.data());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) { h_ = crypto::sha256({h_, data}); }

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  SecretKey new_ck;
  SecretKey temp_k;
  hkdf2(ck_, input_key_material, new_ck, temp_k);
  ck_ = new_ck;
  cipher_.initialize_key(temp_k);
}

std::expected<std::size_t, std::string> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                                         std::span<std::uint8_t> out) {
  auto n = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (!n) return n;
  mix_hash(out.first(*n));
  return n;
}

std::expected<std::size_t, std::string> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                                         std::span<std::uint8_t> out) {
  auto n = cipher_.decrypt_with_ad(h_, ciphertext, out);
  if (!n) return n;
  mix_hash(ciphertext);
  return n;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  SecretKey k1;
  SecretKey k2;
  hkdf2(ck_, {}, k1, k2);
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  ck_ = SecretKey();
  cipher_ = CipherState();
  return out;
}

}  // namespace quorbel::crypto::noise
