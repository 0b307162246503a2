#include "audio/link/crypto.hpp"


#include <cstring>

#include "support/log.hpp"

namespace quorbel::audio {

SessionCipher& SessionCipher::operator=(const SessionCipher& other) {
  key_ = other.key_;
  return *this;
}

SessionCipher::SessionCipher(SessionCipher&& other) noexcept : key_(other.key_) { crypto::wipe(other.key_); }

SessionCipher& SessionCipher::operator=(SessionCipher&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    crypto::wipe(other.key_);
  }
  return *this;
}

SessionCipher::~SessionCipher() { crypto::wipe(key_); }

bool SessionCipher::operator==(const SessionCipher& other) const {
  return crypto::equal(key_, other.key_);
}

SessionCipher SessionCipher::from_shared(std::span<const std::uint8_t, 32> shared, const PublicKey& sender_public,
                                         const PublicKey& receiver_public) {
  std::array<std::uint8_t, KDF_INFO.size() + 64> info{};
  std::memcpy(info.data(), KDF_INFO.data(), KDF_INFO.size());
  std::memcpy(info.data() + KDF_INFO.size(), sender_public.data(), 32);
  std::memcpy(info.data() + KDF_INFO.size() + 32, receiver_public.data(), 32);
  auto okm = crypto::hkdf_sha256(KDF_SALT, shared, info, 32);
  crypto::Key32 key{};
  std::memcpy(key.data(), okm.data(), key.size());
  crypto::wipe(okm);
  SessionCipher out(key);
  crypto::wipe(key);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> SessionCipher::seal(const Nonce& nonce,
                                                                          std::span<const std::uint8_t> plaintext,
                                                                          std::span<const std::uint8_t> ad) const {
  std::vector<std::uint8_t> out(plaintext.size() + TAG_LEN);
  if (!crypto::aead_seal(key_, nonce, plaintext, ad, out)) return std::unexpected(std::string("encryption failed"));
  return out;
}

std::optional<std::vector<std::uint8_t>> SessionCipher::open(const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                                             std::span<const std::uint8_t> ad) const {
  if (sealed.size() < TAG_LEN) return std::nullopt;
  std::vector<std::uint8_t> out(sealed.size() - TAG_LEN);
  if (!crypto::aead_open(key_, nonce, sealed, ad, out)) return std::nullopt;
  return out;
}

std::expected<Confirmation, std::string> SessionCipher::confirm(const Nonce& nonce, const ConfirmPlain& plaintext,
                                                                std::span<const std::uint8_t, CONFIRM_AD_LEN> ad) const {
  Confirmation out{};
  if (!crypto::aead_seal(key_, nonce, plaintext, ad, out)) return std::unexpected(std::string("Confirm encrypt failed"));
  return out;
}

bool SessionCipher::check_confirm(const Nonce& nonce, const ConfirmPlain& expected,
                                  std::span<const std::uint8_t, CONFIRM_AD_LEN> ad,
                                  std::span<const std::uint8_t> received) const {
  if (received.size() != CONFIRM_LEN) return false;
  ConfirmPlain plain{};
  if (!crypto::aead_open(key_, nonce, received, ad, plain)) return false;
  return crypto::equal(plain, expected);
}

bool SessionCipher::seal_packet_into(std::vector<std::uint8_t>& out, std::uint32_t stream_id, std::uint32_t sequence,
                                     PayloadKind kind, std::span<const std::uint8_t> payload) const {
  auto header = encode_header(stream_id, sequence, static_cast<std::uint8_t>(kind));
  out.resize(HEADER_LEN + payload.size() + TAG_LEN);
  std::memcpy(out.data(), header.data(), HEADER_LEN);
  auto nonce = packet_nonce(stream_id, sequence);
  return crypto::aead_seal(key_, nonce, payload, header, std::span<std::uint8_t>(out).subspan(HEADER_LEN));
}

std::expected<std::vector<std::uint8_t>, std::string> SessionCipher::seal_packet(
    std::uint32_t stream_id, std::uint32_t sequence, PayloadKind kind, std::span<const std::uint8_t> payload) const {
  std::vector<std::uint8_t> out;
  if (!seal_packet_into(out, stream_id, sequence, kind, payload)) {
    return std::unexpected(std::string("encryption failed"));
  }
  return out;
}

std::optional<OpenedPacket> SessionCipher::open_packet(std::span<const std::uint8_t> datagram) const {
  auto header = parse_header(datagram);
  if (!header) return std::nullopt;
  auto nonce = packet_nonce(header->stream_id, header->sequence);
  auto plain = open(nonce, datagram.subspan(HEADER_LEN), datagram.first(HEADER_LEN));
  if (!plain) return std::nullopt;
  return OpenedPacket{*header, std::move(*plain)};
}

void detail::log_unauthenticated(const support::net::SocketAddr& from) {
  static const auto logger = support::log::get("quorbel_lib::audio::receiver");
  logger->debug("[RECEIVER] Dropping unauthenticated packet from {}", from.to_string());
}

std::array<std::uint8_t, CONFIRM_AD_LEN> confirm_ad(const PublicKey& sender_public, const PublicKey& receiver_public) {
  std::array<std::uint8_t, CONFIRM_AD_LEN> ad{};
  std::memcpy(ad.data(), sender_public.data(), 32);
  std::memcpy(ad.data() + 32, receiver_public.data(), 32);
  return ad;
}

}  // namespace quorbel::audio
