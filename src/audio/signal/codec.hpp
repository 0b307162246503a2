#pragma once
// Turning one 10 ms block into the payload of one audio datagram and back.
//
// The sender encodes with Opus when libopus gives it an encoder and falls back to raw
// 32-bit float PCM otherwise (or for a single block that Opus failed on). The receiver
// decodes every payload kind into exactly 960 floats: 480 interleaved stereo frames at
// 48 kHz, which is what the jitter buffer and the mixer work with.

#include "audio/signal/protocol.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace quorbel::audio {

// Interleaved stereo samples in one decoded block (480 frames x 2 channels).
inline constexpr std::size_t DECODED_SAMPLES = FRAME_SAMPLES * 2;

// Every decoded sample lies within this magnitude, and one that is not a finite number
// is 0: a peer's samples are summed with other streams and interpolated, and one NaN or
// one value near the float limit would otherwise poison every stream of that output.
inline constexpr float MAX_DECODED_MAGNITUDE = 16.0f;

// The sample as the decoders give it: 0 for NaN and infinities, others limited to
// ±MAX_DECODED_MAGNITUDE.
float bounded_sample(float sample);

inline constexpr int OPUS_MONO_BITRATE = 64000;
inline constexpr int OPUS_STEREO_BITRATE = 128000;
// The encoder's effort. From 7 up the library runs a signal analysis on every block that
// costs two fifths of the encoding time and, at these bitrates, changes nothing one hears
// or measures: a tone-and-noise mix decodes at the same 25 dB signal-to-noise at 6 as at
// 10. The block is encoded on the capture thread 100 times a second, for as long as a
// sender runs.
inline constexpr int OPUS_ENCODER_COMPLEXITY = 6;

// While set, every AudioEncoder made afterwards behaves as if libopus could not create an
// encoder, so tests can drive the PCM path of the wire end to end. Process-wide; off by
// default; an encoder keeps what it was made with.
void set_opus_encoder_blocked(bool blocked);

struct EncodedPayload {
  PayloadKind kind;
  // Points into the encoder's own buffer: valid until the next encode or until the encoder
  // is destroyed.
  std::span<const std::uint8_t> bytes;
};

class AudioEncoder {
 public:
  // Never fails: without an Opus encoder (logged once as a warning) every block is PCM.
  // The channel count is limited to 1..2 (0 counts as 1).
  explicit AudioEncoder(unsigned channels);
  ~AudioEncoder();
  AudioEncoder(AudioEncoder&& other) noexcept;
  AudioEncoder& operator=(AudioEncoder&& other) noexcept;
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // One block of interleaved samples (480 frames of `channels()` samples). Opus when the
  // encoder exists and accepts the block, else PcmMono/PcmStereo of the samples as given.
  // A failed Opus block is not logged and does not drop the encoder.
  EncodedPayload encode(std::span<const float> samples);

  unsigned channels() const { return channels_; }
  bool has_opus() const { return encoder_ != nullptr; }

 private:
  OpusEncoder* encoder_ = nullptr;
  unsigned channels_ = 1;
  std::array<std::uint8_t, MAX_OPUS_PACKET> opus_out_{};
  std::vector<std::uint8_t> pcm_out_;
};

class AudioDecoder {
 public:
  // Makes a 48 kHz stereo Opus decoder; when that fails the decoder is built all the same
  // and Opus payloads decode to silence.
  AudioDecoder();
  ~AudioDecoder();
  AudioDecoder(AudioDecoder&& other) noexcept;
  AudioDecoder& operator=(AudioDecoder&& other) noexcept;
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Decodes one payload of any kind byte into exactly 960 samples (written over `out`):
  // PcmMono doubled to both sides, Opus through decode_opus_into, PcmStereo and every other
  // byte as interleaved stereo. PCM of impossible length (empty, not a multiple of 4) is
  // silence; PCM is padded with zeros or cut to 960 samples. Never fails.
  void decode_into(std::uint8_t kind, std::span<const std::uint8_t> payload,
                   std::span<float, DECODED_SAMPLES> out);
  std::vector<float> decode(std::uint8_t kind, std::span<const std::uint8_t> payload);
  std::vector<float> decode(PayloadKind kind, std::span<const std::uint8_t> payload) {
    return decode(static_cast<std::uint8_t>(kind), payload);
  }

  // One Opus packet of at most 480 frames, no forward error correction; an empty packet
  // conceals one lost 10 ms frame. A decoder error is logged at debug level and gives
  // silence; a short frame leaves the rest zero.
  void decode_opus_into(std::span<const std::uint8_t> packet, std::span<float, DECODED_SAMPLES> out);
  std::vector<float> decode_opus(std::span<const std::uint8_t> packet);

  bool has_opus() const { return decoder_ != nullptr; }

 private:
  OpusDecoder* decoder_ = nullptr;
};

}  // namespace quorbel::audio
