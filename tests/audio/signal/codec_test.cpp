#include "audio/signal/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "fixtures/common/captured_log.hpp"

using namespace quorbel::audio;
using quorbel::testing::CapturedLog;

namespace {

class OpusBlocked {
 public:
  OpusBlocked() { set_opus_encoder_blocked(true); }
  ~OpusBlocked() { set_opus_encoder_blocked(false); }
};

// 480 frames of a sine at `hz`, starting at frame `start`, interleaved over `channels`.
std::vector<float> tone_block(double hz, float amplitude, std::size_t start, unsigned channels) {
  std::vector<float> out;
  for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
    const auto t = static_cast<double>(start + i) / SAMPLE_RATE;
    const auto s = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
    for (unsigned c = 0; c < channels; ++c) out.push_back(s);
  }
  return out;
}

double rms(const std::vector<float>& samples, std::size_t first = 0, std::size_t step = 1) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = first; i < samples.size(); i += step, ++n) sum += double(samples[i]) * samples[i];
  return n == 0 ? 0 : std::sqrt(sum / n);
}

// Frequency from the count of rising zero crossings of one channel.
double frequency(const std::vector<float>& interleaved, std::size_t channel) {
  std::size_t crossings = 0, frames = interleaved.size() / 2;
  for (std::size_t f = 1; f < frames; ++f) {
    crossings += interleaved[(f - 1) * 2 + channel] < 0 && interleaved[f * 2 + channel] >= 0;
  }
  return crossings * double(SAMPLE_RATE) / frames;
}

std::vector<std::uint8_t> copy(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

TEST(AudioEncoder, PcmFallbackWhenOpusIsUnavailable) {
  CapturedLog logs("warn");
  OpusBlocked blocked;
  struct Case {
    unsigned channels;
    PayloadKind kind;
    std::size_t bytes;
  };
  for (const Case c : {Case{0, PayloadKind::PcmMono, 1920}, Case{1, PayloadKind::PcmMono, 1920},
                       Case{2, PayloadKind::PcmStereo, 3840}, Case{6, PayloadKind::PcmStereo, 3840}}) {
    SCOPED_TRACE(c.channels);
    AudioEncoder enc(c.channels);
    EXPECT_FALSE(enc.has_opus());
    const auto block = tone_block(440, 0.5f, 0, enc.channels());
    for (int i = 0; i < 3; ++i) {
      const auto out = enc.encode(block);
      EXPECT_EQ(out.kind, c.kind);
      ASSERT_EQ(out.bytes.size(), c.bytes);
      EXPECT_EQ(copy(out.bytes), encode_pcm_samples(block));
    }
  }
  EXPECT_EQ(logs.count("[CODEC] Opus encoder unavailable, falling back to PCM"), 4u);
}

TEST(AudioEncoder, OpusBlocksAndPerBlockFallback) {
  CapturedLog logs("warn");
  AudioEncoder enc(2);
  ASSERT_TRUE(enc.has_opus());
  EXPECT_EQ(enc.channels(), 2u);
  auto out = enc.encode(tone_block(1000, 0.5f, 0, 2));
  EXPECT_EQ(out.kind, PayloadKind::Opus);
  EXPECT_GE(out.bytes.size(), 1u);
  EXPECT_LE(out.bytes.size(), MAX_OPUS_PACKET);
  // 100 frames is no Opus frame size: that block goes as PCM, the next one is Opus again.
  const std::vector<float> odd(200, 0.25f);
  out = enc.encode(odd);
  EXPECT_EQ(out.kind, PayloadKind::PcmStereo);
  EXPECT_EQ(copy(out.bytes), encode_pcm_samples(odd));
  EXPECT_EQ(enc.encode(tone_block(1000, 0.5f, 480, 2)).kind, PayloadKind::Opus);
  EXPECT_EQ(logs.count("[CODEC]"), 0u);
}

TEST(AudioCodec, OpusRoundTripKeepsToneFrequencyAndLevel) {
  for (unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    AudioEncoder enc(channels);
    AudioDecoder dec;
    ASSERT_TRUE(enc.has_opus());
    ASSERT_TRUE(dec.has_opus());
    std::vector<float> decoded;
    for (std::size_t b = 0; b < 100; ++b) {
      const auto payload = enc.encode(tone_block(1000, 0.5f, b * FRAME_SAMPLES, channels));
      ASSERT_EQ(payload.kind, PayloadKind::Opus);
      const auto frame = dec.decode(PayloadKind::Opus, payload.bytes);
      ASSERT_EQ(frame.size(), DECODED_SAMPLES);
      if (b >= 10) decoded.insert(decoded.end(), frame.begin(), frame.end());  // past the codec's start-up
    }
    for (std::size_t ch = 0; ch < 2; ++ch) {
      EXPECT_NEAR(frequency(decoded, ch), 1000.0, 5.0);
      // A sine of amplitude 0.5 has an RMS of 0.354; allow about 1 dB.
      EXPECT_NEAR(rms(decoded, ch, 2), 0.5 / std::sqrt(2.0), 0.04);
    }
    if (channels == 1) {
      // A mono stream through the stereo decoder is the same signal on both sides.
      for (std::size_t i = 0; i < decoded.size(); i += 2) ASSERT_FLOAT_EQ(decoded[i], decoded[i + 1]);
    }
  }
}

TEST(AudioDecoder, ConcealmentAfterToneIsNotSilent) {
  AudioEncoder enc(1);
  AudioDecoder dec;
  for (std::size_t b = 0; b < 30; ++b) dec.decode(PayloadKind::Opus, enc.encode(tone_block(1000, 0.5f, b * 480, 1)).bytes);
  const auto concealed = dec.decode_opus({});
  ASSERT_EQ(concealed.size(), DECODED_SAMPLES);
  EXPECT_GT(rms(concealed), 0.05);
}

TEST(AudioDecoder, PcmLengthTable) {
  AudioDecoder dec;
  // Distinct values that show where each sample went, all within the decoders' bound of
  // ±16 (steps of 1/64 are exact in a float).
  auto floats = [](std::size_t n, float first) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (first + float(i)) / 64.0f;
    return v;
  };
  struct Case {
    const char* what;
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
    std::vector<float> expect_head;  // then zeros to 960
  };
  std::vector<float> mono250_doubled;
  for (float s : floats(250, 1)) mono250_doubled.insert(mono250_doubled.end(), {s, s});
  std::vector<float> mono480_doubled;
  for (float s : floats(480, 1)) mono480_doubled.insert(mono480_doubled.end(), {s, s});
  std::vector<std::uint8_t> odd_stereo(3842, 0x3F);
  const Case cases[] = {
      {"mono 1000 bytes", 0, encode_pcm_samples(floats(250, 1)), mono250_doubled},
      {"mono full block", 0, encode_pcm_samples(floats(480, 1)), mono480_doubled},
      {"mono too long is cut", 0, encode_pcm_samples(floats(1000, 1)), mono480_doubled},
      {"mono empty", 0, {}, {}},
      {"mono 1921 bytes", 0, std::vector<std::uint8_t>(1921, 0x3F), {}},
      {"stereo 3842 bytes", 2, odd_stereo, {}},
      {"stereo 4000 bytes is cut", 2, encode_pcm_samples(floats(1000, 1)), floats(960, 1)},
      {"stereo short is padded", 2, encode_pcm_samples(floats(10, 1)), floats(10, 1)},
      {"unknown kind reads as stereo", 9, encode_pcm_samples(floats(10, -3)), floats(10, -3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto expect = c.expect_head;
    expect.resize(DECODED_SAMPLES, 0.0f);
    EXPECT_EQ(dec.decode(c.kind, c.payload), expect);
  }
}

TEST(AudioDecoder, UndecodableOpusIsSilenceAndOneDebugLine) {
  CapturedLog logs("quorbel_lib::audio::codec=debug,warn");
  AudioDecoder dec;
  AudioEncoder enc(2);
  dec.decode(PayloadKind::Opus, enc.encode(tone_block(1000, 0.5f, 0, 2)).bytes);
  // Code 3 with no frame-count byte is not a valid packet.
  const std::vector<std::uint8_t> bad = {0x03};
  EXPECT_EQ(dec.decode(PayloadKind::Opus, bad), std::vector<float>(DECODED_SAMPLES, 0.0f));
  EXPECT_EQ(logs.count("[CODEC] Opus decode error: "), 1u);
  // A 20 ms packet does not fit the 10 ms output block: also an error, also silence.
  AudioEncoder mono(1);
  const auto twenty_ms = mono.encode(std::vector<float>(960, 0.1f));
  ASSERT_EQ(twenty_ms.kind, PayloadKind::Opus);
  EXPECT_EQ(dec.decode_opus(twenty_ms.bytes), std::vector<float>(DECODED_SAMPLES, 0.0f));
  EXPECT_EQ(logs.count("[CODEC] Opus decode error: "), 2u);
}

// A peer's PCM is bounded as it is decoded: what is not a finite number becomes 0 and the
// rest is limited to ±16, for stereo and for mono (whose samples are copied to both sides).
TEST(AudioDecoder, PcmSamplesThatAreNotFiniteOrHugeAreBounded) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    float out;
  };
  const Case cases[] = {{std::nanf(""), 0.0f}, {-std::nanf(""), 0.0f}, {inf, 0.0f},     {-inf, 0.0f},
                        {3e38f, 16.0f},       {-3e38f, -16.0f},       {16.5f, 16.0f},  {-15.5f, -15.5f},
                        {0.25f, 0.25f},       {-1.0f, -1.0f}};
  AudioDecoder decoder;
  for (const auto& c : cases) {
    const auto stereo = decoder.decode(PayloadKind::PcmStereo, encode_pcm_samples(std::vector<float>(960, c.in)));
    const auto mono = decoder.decode(PayloadKind::PcmMono, encode_pcm_samples(std::vector<float>(480, c.in)));
    for (const auto& out : {stereo, mono}) {
      ASSERT_EQ(out.size(), 960u);
      for (float s : out) ASSERT_EQ(s, c.out) << "input " << c.in;
    }
  }
  EXPECT_EQ(bounded_sample(std::nanf("")), 0.0f);
  EXPECT_EQ(bounded_sample(-20.0f), -MAX_DECODED_MAGNITUDE);
}
