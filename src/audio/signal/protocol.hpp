#pragma once
// The audio datagram: a 14-byte header in the clear (authenticated as additional data)
// followed by the sealed payload of one 10 ms block.
//
//   0  4  magic "TOLV"
//   4  1  version (3, the same number the handshake carries)
//   5  1  payload kind
//   6  4  stream id (u32 LE, assigned by the receiver, never 0)
//  10  4  sequence  (u32 LE, from 0 per session, never wraps)
//  14  n+16 sealed payload (ChaCha20-Poly1305 ciphertext and tag)

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorbel::audio {

inline constexpr std::array<std::uint8_t, 4> PACKET_MAGIC = {'T', 'O', 'L', 'V'};
inline constexpr std::uint8_t PROTOCOL_VERSION = 3;
inline constexpr std::size_t HEADER_LEN = 14;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::uint32_t SAMPLE_RATE = 48000;
inline constexpr std::size_t FRAME_SAMPLES = 480;  // frames in one 10 ms block
inline constexpr std::size_t MAX_OPUS_PACKET = 1275;
inline constexpr std::size_t RECV_BUFFER_LEN = 8192;
inline constexpr std::uint16_t AUDIO_UDP_PORT = 45678;
inline constexpr std::uint16_t HANDSHAKE_TCP_PORT = 45680;

enum class PayloadKind : std::uint8_t {
  PcmMono = 0,    // 480 f32 LE
  Opus = 1,       // one Opus packet of one 10 ms frame
  PcmStereo = 2,  // 960 f32 LE, interleaved
};

// The kind for a byte, nothing for values above 2.
std::optional<PayloadKind> payload_kind_from_byte(std::uint8_t value);

struct PacketHeader {
  PayloadKind kind;
  std::uint32_t stream_id;
  std::uint32_t sequence;
};

// Each float as its four IEEE-754 bytes, least significant first; no scaling.
std::vector<std::uint8_t> encode_pcm_samples(std::span<const float> samples);

// The 14 header bytes for these values.
std::array<std::uint8_t, HEADER_LEN> encode_header(std::uint32_t stream_id, std::uint32_t sequence,
                                                   std::uint8_t kind);

// Header followed by the sealed payload, copied unchanged. Cannot fail.
std::vector<std::uint8_t> encode_packet(std::uint32_t stream_id, std::uint32_t sequence, std::uint8_t kind,
                                        std::span<const std::uint8_t> sealed);

// The checks a receiver makes before looking the stream up: at least 14 bytes, the magic,
// version 3 and a kind of at most 2. Nothing when any fails (the datagram is dropped
// silently).
std::optional<PacketHeader> parse_header(std::span<const std::uint8_t> datagram);

// Nonce: stream id LE, sequence LE, four zero bytes.
std::array<std::uint8_t, NONCE_LEN> packet_nonce(std::uint32_t stream_id, std::uint32_t sequence);

}  // namespace quorbel::audio
