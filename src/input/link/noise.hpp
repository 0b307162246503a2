#pragma once
// The Noise handshake and transport behind the input link, for the one protocol the link
// speaks: Noise_XX_25519_ChaChaPoly_SHA256 (X25519, ChaCha20-Poly1305 with the 96-bit
// IETF nonce, SHA-256 with its HMAC and the two- and three-output HKDF of the Noise
// framework). Built on libsodium.
//
// Every secret (chaining key, cipher keys, ephemeral and static private keys, DH
// outputs) is overwritten with zeros when it is dropped. Errors are short texts; the link
// puts them after its own prefix ("Handshake failed: {}", "Decrypt: {}").

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorbel::input::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;
// No Noise message, handshake or transport, may be longer than this.
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;

using PublicKey = std::array<std::uint8_t, KEY_LEN>;
using Hash = std::array<std::uint8_t, HASH_LEN>;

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

// One direction's cipher: a key and the implicit 64-bit nonce counter.
class CipherState {
 public:
  bool has_key() const { return has_key_; }
  void initialize_key(const SecretKey& key);
  std::uint64_t nonce() const { return nonce_; }
  // out must hold plaintext.size() + TAG_LEN bytes (or plaintext.size() without a key).
  // Returns the bytes written. Fails when the nonce counter is used up.
  std::expected<std::size_t, std::string> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                          std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out);
  // out must hold ciphertext.size() - TAG_LEN bytes. The nonce advances only on success.
  std::expected<std::size_t, std::string> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                          std::span<const std::uint8_t> ciphertext,
                                                          std::span<std::uint8_t> out);

 private:
  SecretKey key_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

// The transport after a finished handshake: one cipher for each direction.
class TransportState {
 public:
  TransportState() = default;
  TransportState(CipherState send, CipherState receive) : send_(std::move(send)), receive_(std::move(receive)) {}

  // Writes plaintext.size() + TAG_LEN bytes into out (which must hold them).
  std::expected<std::size_t, std::string> write_message(std::span<const std::uint8_t> plaintext,
                                                        std::span<std::uint8_t> out);
  // Writes message.size() - TAG_LEN bytes into out.
  std::expected<std::size_t, std::string> read_message(std::span<const std::uint8_t> message,
                                                       std::span<std::uint8_t> out);
  std::uint64_t sending_nonce() const { return send_.nonce(); }
  std::uint64_t receiving_nonce() const { return receive_.nonce(); }

 private:
  CipherState send_;
  CipherState receive_;
};

// The XX pattern:  -> e   <- e, ee, s, es   -> s, se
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
  const Hash& handshake_hash() const { return h_; }
  // The peer's static key, once the handshake carried it.
  std::optional<PublicKey> remote_static() const { return remote_static_; }

  // Splits into the two transport ciphers; fails before the handshake finished.
  std::expected<TransportState, std::string> into_transport();

 private:
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> input_key_material);
  std::expected<void, std::string> mix_dh(const SecretKey& local, const PublicKey& remote);
  std::expected<std::size_t, std::string> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                           std::span<std::uint8_t> out);
  std::expected<std::size_t, std::string> decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                           std::span<std::uint8_t> out);
  std::size_t overhead() const;

  Role role_;
  int step_ = 0;  // messages done: 0 to 3
  SecretKey ck_;
  Hash h_{};
  CipherState cipher_;
  SecretKey s_;
  PublicKey s_pub_{};
  SecretKey e_;
  PublicKey e_pub_{};
  bool e_fixed_ = false;
  std::optional<PublicKey> re_;
  std::optional<PublicKey> remote_static_;
};

}  // namespace quorbel::input::noise
