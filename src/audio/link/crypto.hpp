#pragma once
// The per-session key of one audio session and everything sealed under it: the audio
// datagrams, the one sender-information frame and the two key confirmations of the
// handshake. The key is derived from an ephemeral X25519 exchange and lives only in
// memory; every copy is wiped when it is destroyed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/signal/protocol.hpp"
#include "crypto/primitives.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::audio {

using PublicKey = crypto::Key32;
using Nonce = std::array<std::uint8_t, NONCE_LEN>;

inline constexpr std::size_t CONFIRM_PLAIN_LEN = 9;
inline constexpr std::size_t CONFIRM_LEN = CONFIRM_PLAIN_LEN + TAG_LEN;  // 25
inline constexpr std::size_t CONFIRM_AD_LEN = 64;

using ConfirmPlain = std::array<std::uint8_t, CONFIRM_PLAIN_LEN>;
using Confirmation = std::array<std::uint8_t, CONFIRM_LEN>;

namespace detail {
template <std::size_t N>
constexpr std::array<std::uint8_t, N> ascii(const char (&text)[N + 1]) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  return out;
}
template <std::size_t N, std::size_t M>
constexpr std::array<std::uint8_t, N> ascii_padded(const char (&text)[M]) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i + 1 < M && i < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  return out;
}
}  // namespace detail

// Fixed values of the key derivation and confirmations. Every device must use the same
// ones; changing any of them breaks compatibility with every other device.
inline constexpr auto KDF_SALT = detail::ascii<18>("quorbel-session-v1");
inline constexpr auto KDF_INFO = detail::ascii<20>("quorbel audio key v3");
inline constexpr ConfirmPlain RECEIVER_CONFIRM_TEXT = detail::ascii<9>("QRB-RX-OK");
inline constexpr ConfirmPlain SENDER_CONFIRM_TEXT = detail::ascii<9>("QRB-TX-OK");
// Ten printable bytes and two zeros: the last four bytes of an audio nonce are zero, so
// these can never collide with one.
inline constexpr Nonce RECEIVER_CONFIRM_NONCE = detail::ascii_padded<12>("qrb-rx-cnf");
inline constexpr Nonce SENDER_CONFIRM_NONCE = detail::ascii_padded<12>("qrb-tx-cnf");
// Eleven printable bytes and one zero; used once per key for the sender-information frame.
inline constexpr Nonce SENDER_INFO_NONCE = detail::ascii_padded<12>("qrb-snd-inf");

// A datagram that passed authentication.
struct OpenedPacket {
  PacketHeader header;
  std::vector<std::uint8_t> payload;
};

class SessionCipher {
 public:
  // Wraps a key as it is (copies of a session's key, tests).
  explicit SessionCipher(const crypto::Key32& key) : key_(key) {}
  SessionCipher(const SessionCipher& other) : key_(other.key_) {}
  SessionCipher& operator=(const SessionCipher& other);
  SessionCipher(SessionCipher&& other) noexcept;
  SessionCipher& operator=(SessionCipher&& other) noexcept;
  ~SessionCipher();

  // HKDF-SHA256 over the shared secret (used unchanged), with the sender's public key
  // before the receiver's in the info. Both sides pass them in that order.
  static SessionCipher from_shared(std::span<const std::uint8_t, 32> shared, const PublicKey& sender_public,
                                   const PublicKey& receiver_public);

  // Ciphertext then 16-byte tag; an error text only when the AEAD itself fails.
  std::expected<std::vector<std::uint8_t>, std::string> seal(const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                                                             std::span<const std::uint8_t> ad) const;
  // The plaintext, or nothing when the tag does not verify (or the input is under 16 bytes).
  std::optional<std::vector<std::uint8_t>> open(const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t> ad) const;

  // The 25-byte sealed confirmation, or "Confirm encrypt failed".
  std::expected<Confirmation, std::string> confirm(const Nonce& nonce, const ConfirmPlain& plaintext,
                                                   std::span<const std::uint8_t, CONFIRM_AD_LEN> ad) const;
  // True only when received opens and holds exactly the expected bytes.
  bool check_confirm(const Nonce& nonce, const ConfirmPlain& expected, std::span<const std::uint8_t, CONFIRM_AD_LEN> ad,
                     std::span<const std::uint8_t> received) const;

  // One whole datagram: header, then the payload sealed under the header's nonce with the
  // header as additional data. An error text only when the AEAD fails.
  std::expected<std::vector<std::uint8_t>, std::string> seal_packet(std::uint32_t stream_id, std::uint32_t sequence,
                                                                    PayloadKind kind,
                                                                    std::span<const std::uint8_t> payload) const;
  // The same into a buffer the caller keeps between blocks (no allocation once it is big
  // enough). False when the AEAD fails.
  bool seal_packet_into(std::vector<std::uint8_t>& out, std::uint32_t stream_id, std::uint32_t sequence,
                        PayloadKind kind, std::span<const std::uint8_t> payload) const;
  // Authenticates a datagram whose header the caller has already checked (parse_header):
  // nonce from its stream id and sequence, its first 14 bytes as additional data.
  std::optional<OpenedPacket> open_packet(std::span<const std::uint8_t> datagram) const;

  const crypto::Key32& key() const { return key_; }
  bool operator==(const SessionCipher& other) const;

 private:
  crypto::Key32 key_{};
};

namespace detail {
void log_unauthenticated(const support::net::SocketAddr& from);
}

// The receiving side's acceptance of one datagram, in order: the header checks of
// parse_header (failures drop silently), then lookup(stream id), called while the caller
// holds its session table, gives the session's cipher or null (no session: silent drop),
// then authentication; a datagram that fails it is logged at debug level with its source
// and dropped.
template <typename Lookup>
std::optional<OpenedPacket> accept_datagram(std::span<const std::uint8_t> datagram,
                                            const support::net::SocketAddr& from, Lookup&& lookup) {
  auto header = parse_header(datagram);
  if (!header || header->stream_id == 0) return std::nullopt;
  const SessionCipher* cipher = lookup(header->stream_id);
  if (cipher == nullptr) return std::nullopt;
  auto opened = cipher->open_packet(datagram);
  if (!opened) detail::log_unauthenticated(from);
  return opened;
}

// Sender public key then receiver public key: the additional data of both confirmations.
std::array<std::uint8_t, CONFIRM_AD_LEN> confirm_ad(const PublicKey& sender_public, const PublicKey& receiver_public);

}  // namespace quorbel::audio
