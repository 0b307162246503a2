// One mix cycle of the receiver's playback thread: collect the routed sessions, pop one
// frame from each playing jitter buffer, apply gains, clip. Run with 1, 4 and 16 streams
// (16 is the most sessions the hub admits).
#include <benchmark/benchmark.h>

#include <memory>

#include "audio/receiver/receiver_playback.hpp"
#include "audio/receiver/receiver_tables.hpp"
#include "audio/signal/protocol.hpp"

namespace audio = quorbel::audio;

namespace {

audio::EncodedPacket pcm_packet() {
  std::vector<float> samples(audio::FRAME_SAMPLES * 2, 0.3f);
  return {audio::encode_pcm_samples(samples), audio::PayloadKind::PcmStereo};
}

void BM_MixCycle(benchmark::State& state) {
  const auto streams = static_cast<std::uint32_t>(state.range(0));
  auto sessions = std::make_shared<audio::SessionTable>();
  auto routes = std::make_shared<audio::RouteTable>();
  auto target = std::make_shared<std::atomic<std::uint32_t>>(0);
  (**routes->lock())["rx-a"] = audio::Route{"default", 0.8f};
  std::vector<std::shared_ptr<audio::JitterCell>> buffers;
  for (std::uint32_t id = 1; id <= streams; ++id) {
    auto jitter = std::make_shared<audio::JitterCell>();
    (**sessions->lock())
        .emplace(id, audio::InboundSession{"rx-a", "10.0.0.1", std::nullopt, jitter,
                                           std::make_shared<std::atomic<bool>>(false),
                                           audio::SessionCipher(quorbel::crypto::Key32{})});
    buffers.push_back(jitter);
  }
  audio::MixSource source("default", sessions, routes, target);
  const auto packet = pcm_packet();
  std::uint32_t seq = 0;
  auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& buffer : buffers) (**buffer->lock()).push_packet(seq, packet);
    ++seq;
    now += std::chrono::milliseconds(10);
    state.ResumeTiming();
    benchmark::DoNotOptimize(source.next_frame(now));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_MixCycle)->Arg(1)->Arg(4)->Arg(16);
