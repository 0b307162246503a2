#pragma once
// The Noise handshake of the XX pattern:  -> e   <- e, ee, s, es   -> s, se
// with this side's static key and, once done, the two transport ciphers.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "crypto/noise/noise.hpp"
#include "crypto/noise/symmetric_state.hpp"
#include "crypto/noise/transport_state.hpp"

namespace quorbel::crypto::noise {

class HandshakeState {
 public:
  enum class Role { Initiator, Responder };

  HandshakeState(Role role, std::span<const std::uint8_t> prologue, const SecretKey& static_private);

  // Tests only: the ephemeral key this side will use instead of a fresh random one, so
  // that a transcript is reproducible. Must be called before the side's first message.
  void set_ephemeral_for_test(const SecretKey& ephemeral_private);

  bool is_initiator() const { return role_ == Role::Initiator; }
  // True when it is this side's turn to write.
  bool my_turn() const;
  bool is_finished() const { return step_ >= 3; }

  // Writes the next handshake message with payload into out; returns its length.
  std::expected<std::size_t, std::string> write_message(std::span<const std::uint8_t> payload,
                                                        std::span<std::uint8_t> out);
  // Reads the peer's next handshake message; its payload goes into payload_out and the
  // payload's length is returned.
  std::expected<std::size_t, std::string> read_message(std::span<const std::uint8_t> message,
                                                       std::span<std::uint8_t> payload_out);

  // The handshake hash h as it stands now (after the third message: the final one).
  const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }
  // The peer's static key, once the handshake carried it.
  std::optional<PublicKey> remote_static() const { return remote_static_; }

  // Splits into the two transport ciphers; fails before the handshake finished.
  std::expected<TransportState, std::string> into_transport();

 private:
  std::expected<void, std::string> mix_dh(const SecretKey& local, const PublicKey& remote);
  std::size_t overhead() const;

  Role role_;
  int step_ = 0;  // messages done: 0 to 3
  SymmetricState symmetric_;
  SecretKey s_;
  PublicKey s_pub_{};
  SecretKey e_;
  PublicKey e_pub_{};
  bool e_fixed_ = false;
  std::optional<PublicKey> re_;
  std::optional<PublicKey> remote_static_;
};

}  // namespace quorbel::crypto::noise
