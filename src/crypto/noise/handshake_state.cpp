#include "crypto/noise/handshake_state.hpp"

#include <cstring>

namespace quorbel::crypto::noise {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

HandshakeState::HandshakeState(Role role, std::span<const std::uint8_t> prologue, const SecretKey& static_private)
    : role_(role), symmetric_(PROTOCOL_NAME), s_(static_private) {
  symmetric_.mix_hash(prologue);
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

std::expected<void, std::string> HandshakeState::mix_dh(const SecretKey& local, const PublicKey& remote) {
  // A peer key of low order gives all zeros; such a key carries no secret, so the
  // handshake stops.
  auto shared = crypto::x25519(local.span(), remote);
  if (!shared) return fail("invalid peer public key");
  symmetric_.mix_key(*shared);
  crypto::wipe(*shared);
  return {};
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
      crypto::random_bytes(std::span(e_.data(), KEY_LEN));
      e_pub_ = public_key_of(e_);
    }
    std::memcpy(out.data(), e_pub_.data(), KEY_LEN);
    at += KEY_LEN;
    symmetric_.mix_hash(e_pub_);
  };
  auto write_s = [&]() -> std::expected<void, std::string> {
    auto n = symmetric_.encrypt_and_hash(s_pub_, out.subspan(at));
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
  auto n = symmetric_.encrypt_and_hash(payload, out.subspan(at));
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
    symmetric_.mix_hash(re);
  };
  auto read_s = [&]() -> std::expected<void, std::string> {
    PublicKey rs{};
    auto n = symmetric_.decrypt_and_hash(message.subspan(at, KEY_LEN + TAG_LEN), rs);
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
  std::size_t plain_len = symmetric_.has_key() ? rest.size() - TAG_LEN : rest.size();
  if (payload_out.size() < plain_len) return fail("payload buffer too small");
  auto n = symmetric_.decrypt_and_hash(rest, payload_out);
  if (!n) return n;
  ++step_;
  return n;
}

std::expected<TransportState, std::string> HandshakeState::into_transport() {
  if (!is_finished()) return fail("handshake not finished");
  auto [c1, c2] = symmetric_.split();
  // Nothing of the handshake's secrets is needed any more.
  e_ = SecretKey();
  s_ = SecretKey();
  if (is_initiator()) return TransportState(std::move(c1), std::move(c2));
  return TransportState(std::move(c2), std::move(c1));
}

}  // namespace quorbel::crypto::noise
