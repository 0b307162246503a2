#include "input/link/noise.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorbel::input::noise {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

void hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
          std::uint8_t out[HASH_LEN]) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// The framework's HKDF with two outputs: temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01);
// out2 = HMAC(temp, out1 || 0x02).
void hkdf2(const SecretKey& chaining_key, std::span<const std::uint8_t> ikm, SecretKey& out1, SecretKey& out2) {
  SecretKey temp;
  hmac(chaining_key.span(), ikm, {}, temp.data());
  const std::uint8_t one = 1;
  const std::uint8_t two = 2;
  hmac(temp.span(), std::span(&one, 1), {}, out1.data());
  hmac(temp.span(), out1.span(), std::span(&two, 1), out2.data());
}

void make_nonce(std::uint64_t n, std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  std::memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// 2^64 - 1 is reserved by the framework; a cipher that reaches it is used up.
constexpr std::uint64_t NONCE_LIMIT = std::numeric_limits<std::uint64_t>::max();

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, KEY_LEN> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::expected<void, std::string> init() {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  return {};
}

std::expected<KeyPair, std::string> generate_keypair() {
  if (auto ok = init(); !ok) return std::unexpected(ok.error());
  KeyPair pair;
  randombytes_buf(pair.private_key.data(), KEY_LEN);
  pair.public_key = public_key_of(pair.private_key);
  return pair;
}

PublicKey public_key_of(const SecretKey& private_key) {
  PublicKey pub{};
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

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
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  make_nonce(nonce_, nonce);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key_.data());
  ++nonce_;
  return static_cast<std::size_t>(written);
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
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  make_nonce(nonce_, nonce);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), nonce, key_.data()) != 0) {
    return fail("decryption failed (message altered or out of order)");
  }
  ++nonce_;
  return static_cast<std::size_t>(written);
}

std::expected<std::size_t, std::string> TransportState::write_message(std::span<const std::uint8_t> plaintext,
                                                                      std::span<std::uint8_t> out) {
  if (plaintext.size() + TAG_LEN > MAX_MESSAGE_LEN) {
    return fail("message of " + std::to_string(plaintext.size()) + " bytes is too long for one Noise message");
  }
  return send_.encrypt_with_ad({}, plaintext, out);
}

std::expected<std::size_t, std::string> TransportState::read_message(std::span<const std::uint8_t> message,
                                                                     std::span<std::uint8_t> out) {
  if (message.size() > MAX_MESSAGE_LEN) return fail("message too long");
  return receive_.decrypt_with_ad({}, message, out);
}

HandshakeState::HandshakeState(Role role, std::span<const std::uint8_t> prologue, const SecretKey& static_private)
    : role_(role), s_(static_private) {
  // The protocol name is exactly HASH_LEN bytes, so it is h itself, unhashed.
  static_assert(PROTOCOL_NAME.size() == HASH_LEN);
  std::memcpy(h_.data(), PROTOCOL_NAME.data(), HASH_LEN);
  std::memcpy(ck_.data(), h_.data(), HASH_LEN);
  mix_hash(prologue);
  s_pub_ = public_key_of(s_);
}

void HandshakeState::set_ephemeral_for_test(const SecretKey& ephemeral_private) {
  e_ = ephemeral_private;
  e_pub_ = public_key_of(e_);
  e_fixed_ = true;
}

bool HandshakeState::my_turn() const {
  if (is_finished()) return false;
  bool initiator_turn = step_ % 2 == 0;
  return initiator_turn == is_initiator();
}

void HandshakeState::mix_hash(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

void HandshakeState::mix_key(std::span<const std::uint8_t> input_key_material) {
  SecretKey new_ck;
  SecretKey temp_k;
  hkdf2(ck_, input_key_material, new_ck, temp_k);
  ck_ = new_ck;
  cipher_.initialize_key(temp_k);
}

std::expected<void, std::string> HandshakeState::mix_dh(const SecretKey& local, const PublicKey& remote) {
  SecretKey shared;
  // libsodium refuses a peer key of low order (the result would be all zeros); such a key
  // carries no secret, so the handshake stops.
  if (crypto_scalarmult(shared.data(), local.data(), remote.data()) != 0) return fail("invalid peer public key");
  mix_key(shared.span());
  return {};
}

std::expected<std::size_t, std::string> HandshakeState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                                         std::span<std::uint8_t> out) {
  auto n = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (!n) return n;
  mix_hash(out.first(*n));
  return n;
}

std::expected<std::size_t, std::string> HandshakeState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                                         std::span<std::uint8_t> out) {
  auto n = cipher_.decrypt_with_ad(h_, ciphertext, out);
  if (!n) return n;
  mix_hash(ciphertext);
  return n;
}

std::size_t HandshakeState::overhead() const {
  // Bytes a message adds to its payload: e (32), an encrypted s (32 + tag) and the
  // payload's own tag once a key exists.
  switch (step_) {
    case 0: return KEY_LEN;
    case 1: return KEY_LEN + KEY_LEN + TAG_LEN + TAG_LEN;
    default: return KEY_LEN + TAG_LEN + TAG_LEN;
  }
}

std::expected<std::size_t, std::string> HandshakeState::write_message(std::span<const std::uint8_t> payload,
                                                                      std::span<std::uint8_t> out) {
  if (!my_turn()) return fail(is_finished() ? "handshake already finished" : "not this side's turn to write");
  std::size_t total = payload.size() + overhead();
  if (total > MAX_MESSAGE_LEN) return fail("handshake message too long");
  if (out.size() < total) return fail("output buffer too small");
  std::size_t at = 0;
  auto write_e = [&] {
    if (!e_fixed_) {
      randombytes_buf(e_.data(), KEY_LEN);
      e_pub_ = public_key_of(e_);
    }
    std::memcpy(out.data(), e_pub_.data(), KEY_LEN);
    at += KEY_LEN;
    mix_hash(e_pub_);
  };
  auto write_s = [&]() -> std::expected<void, std::string> {
    auto n = encrypt_and_hash(s_pub_, out.subspan(at));
    if (!n) return std::unexpected(n.error());
    at += *n;
    return {};
  };
  if (step_ == 0) {
    write_e();
  } else if (step_ == 1) {
    write_e();
    if (auto r = mix_dh(e_, *re_); !r) return std::unexpected(r.error());  // ee
    if (auto r = write_s(); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(s_, *re_); !r) return std::unexpected(r.error());  // es
  } else {
    if (auto r = write_s(); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(s_, *re_); !r) return std::unexpected(r.error());  // se
  }
  auto n = encrypt_and_hash(payload, out.subspan(at));
  if (!n) return n;
  at += *n;
  ++step_;
  return at;
}

std::expected<std::size_t, std::string> HandshakeState::read_message(std::span<const std::uint8_t> message,
                                                                     std::span<std::uint8_t> payload_out) {
  if (is_finished()) return fail("handshake already finished");
  if (my_turn()) return fail("not this side's turn to read");
  if (message.size() > MAX_MESSAGE_LEN) return fail("handshake message too long");
  std::size_t min = overhead();
  if (message.size() < min) return fail("handshake message too short");
  std::size_t at = 0;
  auto read_e = [&] {
    PublicKey re{};
    std::memcpy(re.data(), message.data(), KEY_LEN);
    re_ = re;
    at += KEY_LEN;
    mix_hash(re);
  };
  auto read_s = [&]() -> std::expected<void, std::string> {
    PublicKey rs{};
    auto n = decrypt_and_hash(message.subspan(at, KEY_LEN + TAG_LEN), rs);
    if (!n) return std::unexpected(n.error());
    at += KEY_LEN + TAG_LEN;
    remote_static_ = rs;
    return {};
  };
  if (step_ == 0) {
    read_e();
  } else if (step_ == 1) {
    read_e();
    if (auto r = mix_dh(e_, *re_); !r) return std::unexpected(r.error());  // ee
    if (auto r = read_s(); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(e_, *remote_static_); !r) return std::unexpected(r.error());  // es
  } else {
    if (auto r = read_s(); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(e_, *remote_static_); !r) return std::unexpected(r.error());  // se
  }
  auto rest = message.subspan(at);
  std::size_t plain_len = cipher_.has_key() ? rest.size() - TAG_LEN : rest.size();
  if (payload_out.size() < plain_len) return fail("payload buffer too small");
  auto n = decrypt_and_hash(rest, payload_out);
  if (!n) return n;
  ++step_;
  return n;
}

std::expected<TransportState, std::string> HandshakeState::into_transport() {
  if (!is_finished()) return fail("handshake not finished");
  SecretKey k1;
  SecretKey k2;
  hkdf2(ck_, {}, k1, k2);
  CipherState c1;
  CipherState c2;
  c1.initialize_key(k1);
  c2.initialize_key(k2);
  // Nothing of the handshake's secrets is needed any more.
  ck_ = SecretKey();
  e_ = SecretKey();
  s_ = SecretKey();
  cipher_ = CipherState();
  if (is_initiator()) return TransportState(std::move(c1), std::move(c2));
  return TransportState(std::move(c2), std::move(c1));
}

}  // namespace quorbel::input::noise
