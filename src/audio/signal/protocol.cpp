#include "audio/signal/protocol.hpp"

#include <bit>
#include <cstring>

#include "support/bytes.hpp"

namespace quorbel::audio {
namespace {

using support::le::get32;
using support::le::put32;

}  // namespace

std::optional<PayloadKind> payload_kind_from_byte(std::uint8_t value) {
  if (value > 2) return std::nullopt;
  return static_cast<PayloadKind>(value);
}

std::vector<std::uint8_t> encode_pcm_samples(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) put32(&out[i * 4], std::bit_cast<std::uint32_t>(samples[i]));
  return out;
}

std::array<std::uint8_t, HEADER_LEN> encode_header(std::uint32_t stream_id, std::uint32_t sequence,
                                                   std::uint8_t kind) {
  std::array<std::uint8_t, HEADER_LEN> h{};
  std::memcpy(h.data(), PACKET_MAGIC.data(), 4);
  h[4] = PROTOCOL_VERSION;
  h[5] = kind;
  put32(&h[6], stream_id);
  put32(&h[10], sequence);
  return h;
}

std::vector<std::uint8_t> encode_packet(std::uint32_t stream_id, std::uint32_t sequence, std::uint8_t kind,
                                        std::span<const std::uint8_t> sealed) {
  auto header = encode_header(stream_id, sequence, kind);
  std::vector<std::uint8_t> out(HEADER_LEN + sealed.size());
  std::memcpy(out.data(), header.data(), HEADER_LEN);
  if (!sealed.empty()) std::memcpy(out.data() + HEADER_LEN, sealed.data(), sealed.size());
  return out;
}

std::optional<PacketHeader> parse_header(std::span<const std::uint8_t> d) {
  if (d.size() < HEADER_LEN) return std::nullopt;
  if (std::memcmp(d.data(), PACKET_MAGIC.data(), 4) != 0) return std::nullopt;
  if (d[4] != PROTOCOL_VERSION) return std::nullopt;
  auto kind = payload_kind_from_byte(d[5]);
  if (!kind) return std::nullopt;
  return PacketHeader{*kind, get32(&d[6]), get32(&d[10])};
}

std::array<std::uint8_t, NONCE_LEN> packet_nonce(std::uint32_t stream_id, std::uint32_t sequence) {
  std::array<std::uint8_t, NONCE_LEN> n{};
  put32(&n[0], stream_id);
  put32(&n[4], sequence);
  return n;
}

}  // namespace quorbel::audio
