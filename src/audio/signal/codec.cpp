#include "audio/signal/codec.hpp"

#include "support/bytes.hpp"
#include "support/log.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace quorbel::audio {
namespace {

std::atomic<bool> opus_encoder_blocked{false};

const support::log::Logger& logger() {
  static const support::log::Logger log = support::log::get("quorbel_lib::audio::codec");
  return log;
}

// Little-endian floats from `bytes` into `out`, as many as both hold. The wire is
// little-endian whatever the host is.
std::size_t read_le_floats(std::span<const std::uint8_t> bytes, float* out, std::size_t room, std::size_t stride) {
  const std::size_t n = std::min(bytes.size() / 4, room);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &bytes[i * 4];
    out[i * stride] = bounded_sample(std::bit_cast<float>(support::le::get32(p)));
  }
  return n;
}

}  // namespace

float bounded_sample(float sample) {
  if (!std::isfinite(sample)) return 0.0f;
  return std::clamp(sample, -MAX_DECODED_MAGNITUDE, MAX_DECODED_MAGNITUDE);
}

void set_opus_encoder_blocked(bool blocked) { opus_encoder_blocked.store(blocked, std::memory_order_release); }

AudioEncoder::AudioEncoder(unsigned channels) : channels_(std::clamp(channels, 1u, 2u)) {
  const int opus_channels = channels < 2 ? 1 : 2;
  if (!opus_encoder_blocked.load(std::memory_order_acquire)) {
    int error = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(SAMPLE_RATE), opus_channels,
                                           OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (enc != nullptr && error == OPUS_OK) {
      const int bitrate = opus_channels == 1 ? OPUS_MONO_BITRATE : OPUS_STEREO_BITRATE;
      // An encoder that keeps its own effort still encodes; only the bitrate is a must.
      (void)opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(OPUS_ENCODER_COMPLEXITY));
      if (opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate)) == OPUS_OK) {
        encoder_ = enc;
      } else {
        opus_encoder_destroy(enc);
      }
    } else if (enc != nullptr) {
      opus_encoder_destroy(enc);
    }
  }
  if (encoder_ == nullptr) logger()->warn("[CODEC] Opus encoder unavailable, falling back to PCM");
}

AudioEncoder::~AudioEncoder() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

AudioEncoder::AudioEncoder(AudioEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)),
      channels_(other.channels_),
      opus_out_(other.opus_out_),
      pcm_out_(std::move(other.pcm_out_)) {}

AudioEncoder& AudioEncoder::operator=(AudioEncoder&& other) noexcept {
  if (this != &other) {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    encoder_ = std::exchange(other.encoder_, nullptr);
    channels_ = other.channels_;
    opus_out_ = other.opus_out_;
    pcm_out_ = std::move(other.pcm_out_);
  }
  return *this;
}

EncodedPayload AudioEncoder::encode(std::span<const float> samples) {
  if (encoder_ != nullptr) {
    const auto frame_size = static_cast<int>(samples.size() / channels_);
    const opus_int32 n = opus_encode_float(encoder_, samples.data(), frame_size, opus_out_.data(),
                                           static_cast<opus_int32>(opus_out_.size()));
    if (n > 0) return {PayloadKind::Opus, std::span<const std::uint8_t>(opus_out_.data(), static_cast<std::size_t>(n))};
  }
  pcm_out_ = encode_pcm_samples(samples);
  return {channels_ == 2 ? PayloadKind::PcmStereo : PayloadKind::PcmMono, pcm_out_};
}

AudioDecoder::AudioDecoder() {
  int error = OPUS_OK;
  OpusDecoder* dec = opus_decoder_create(static_cast<opus_int32>(SAMPLE_RATE), 2, &error);
  if (dec != nullptr && error == OPUS_OK) {
    decoder_ = dec;
  } else if (dec != nullptr) {
    opus_decoder_destroy(dec);
  }
}

AudioDecoder::~AudioDecoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

AudioDecoder::AudioDecoder(AudioDecoder&& other) noexcept : decoder_(std::exchange(other.decoder_, nullptr)) {}

AudioDecoder& AudioDecoder::operator=(AudioDecoder&& other) noexcept {
  if (this != &other) {
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    decoder_ = std::exchange(other.decoder_, nullptr);
  }
  return *this;
}

void AudioDecoder::decode_into(std::uint8_t kind, std::span<const std::uint8_t> payload,
                               std::span<float, DECODED_SAMPLES> out) {
  if (kind == static_cast<std::uint8_t>(PayloadKind::Opus)) {
    decode_opus_into(payload, out);
    return;
  }
  std::fill(out.begin(), out.end(), 0.0f);
  if (payload.empty() || payload.size() % 4 != 0) return;
  if (kind == static_cast<std::uint8_t>(PayloadKind::PcmMono)) {
    const std::size_t n = read_le_floats(payload, out.data(), FRAME_SAMPLES, 2);
    for (std::size_t i = 0; i < n; ++i) out[i * 2 + 1] = out[i * 2];
  } else {
    read_le_floats(payload, out.data(), DECODED_SAMPLES, 1);
  }
}

std::vector<float> AudioDecoder::decode(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::vector<float> out(DECODED_SAMPLES);
  decode_into(kind, payload, std::span<float, DECODED_SAMPLES>(out.data(), DECODED_SAMPLES));
  return out;
}

void AudioDecoder::decode_opus_into(std::span<const std::uint8_t> packet, std::span<float, DECODED_SAMPLES> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (decoder_ == nullptr) return;
  // An Opus packet is at most 1275 bytes per frame, but a peer may send anything; libopus
  // takes the length as a 32-bit count, so a longer buffer is cut (it then fails to parse).
  const auto len = static_cast<opus_int32>(std::min<std::size_t>(packet.size(), 1u << 20));
  const int n = opus_decode_float(decoder_, packet.empty() ? nullptr : packet.data(), len, out.data(),
                                  static_cast<int>(FRAME_SAMPLES), 0);
  if (n < 0) {
    logger()->debug("[CODEC] Opus decode error: {}", opus_strerror(n));
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  for (float& sample : out) sample = bounded_sample(sample);
}

std::vector<float> AudioDecoder::decode_opus(std::span<const std::uint8_t> packet) {
  std::vector<float> out(DECODED_SAMPLES);
  decode_opus_into(packet, std::span<float, DECODED_SAMPLES>(out.data(), DECODED_SAMPLES));
  return out;
}

}  // namespace quorbel::audio
