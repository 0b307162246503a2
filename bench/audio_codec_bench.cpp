// The audio hot paths per 10 ms block: Opus encode and decode, one stream's receive path
// (push_packet + pop_frame) against a bare libopus decode of the same packets, and the
// drift resampler.

#include "audio/signal/codec.hpp"
#include "audio/signal/jitter.hpp"
#include "audio/signal/resample.hpp"
#include "support/clock.hpp"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace audio = quorbel::audio;

namespace {

std::vector<float> tone_block(std::size_t block, unsigned channels) {
  std::vector<float> out;
  for (std::size_t i = 0; i < audio::FRAME_SAMPLES; ++i) {
    const double t = double(block * audio::FRAME_SAMPLES + i) / audio::SAMPLE_RATE;
    const auto s = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3000 * t));
    for (unsigned c = 0; c < channels; ++c) out.push_back(s);
  }
  return out;
}

// 100 consecutive Opus packets of a tone, so decoders see a live signal.
std::vector<std::vector<std::uint8_t>> opus_packets(unsigned channels) {
  audio::AudioEncoder enc(channels);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t b = 0; b < 100; ++b) {
    const auto p = enc.encode(tone_block(b, channels));
    out.emplace_back(p.bytes.begin(), p.bytes.end());
  }
  return out;
}

void BM_Encode(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  audio::AudioEncoder enc(channels);
  std::vector<std::vector<float>> blocks;
  for (std::size_t b = 0; b < 100; ++b) blocks.push_back(tone_block(b, channels));
  std::size_t i = 0;
  for (auto _ : state) {
    auto p = enc.encode(blocks[i++ % blocks.size()]);
    benchmark::DoNotOptimize(p.bytes.data());
  }
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->ArgName("channels");

void BM_Decode(benchmark::State& state) {
  const auto packets = opus_packets(static_cast<unsigned>(state.range(0)));
  audio::AudioDecoder dec;
  std::size_t i = 0;
  for (auto _ : state) {
    auto frame = dec.decode(audio::PayloadKind::Opus, packets[i++ % packets.size()]);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(2)->ArgName("channels");

// The floor for the receive path: libopus alone, same packets, same output buffer size.
void BM_BareOpusDecodeFloat(benchmark::State& state) {
  const auto packets = opus_packets(static_cast<unsigned>(state.range(0)));
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  std::vector<float> out(audio::DECODED_SAMPLES);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = packets[i++ % packets.size()];
    benchmark::DoNotOptimize(
        opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), out.data(), 480, 0));
  }
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_BareOpusDecodeFloat)->Arg(1)->Arg(2)->ArgName("channels");

// One stream's 10 ms on the receiving side: the intake files a packet, the mixer pops one
// frame. Arg 1: Opus stereo; arg 0: PCM stereo.
void BM_JitterPushPop(benchmark::State& state) {
  const bool opus = state.range(0) == 1;
  auto clock = std::make_shared<quorbel::support::ManualClock>();
  audio::JitterBuffer jb(clock);
  std::vector<audio::EncodedPacket> packets;
  if (opus) {
    for (auto& p : opus_packets(2)) packets.push_back({std::move(p), audio::PayloadKind::Opus});
  } else {
    for (std::size_t b = 0; b < 100; ++b) {
      packets.push_back({audio::encode_pcm_samples(tone_block(b, 2)), audio::PayloadKind::PcmStereo});
    }
  }
  std::uint32_t seq = 0;
  for (; seq < 3; ++seq) {
    jb.push_packet(seq, packets[seq % packets.size()]);
    clock->advance(std::chrono::milliseconds(10));
  }
  for (auto _ : state) {
    // The intake hands over a freshly decrypted payload, so the copy belongs to the cost.
    jb.push_packet(seq, packets[seq % packets.size()]);
    ++seq;
    auto frame = jb.pop_frame(clock->now());
    benchmark::DoNotOptimize(frame.data());
    clock->advance(std::chrono::milliseconds(10));
  }
  if (!jb.playing()) state.SkipWithError("buffer stopped playing");
}
BENCHMARK(BM_JitterPushPop)->Arg(1)->Arg(0)->ArgName("opus");

void BM_Resample(benchmark::State& state) {
  auto r = audio::LinearResampler::for_playout();
  r.ratio = double(state.range(0)) / 100.0;
  const auto block = tone_block(0, 2);
  std::vector<float> out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    r.process(block, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Resample)->Arg(100)->Arg(101)->ArgName("ratio_pct");

}  // namespace
