// Encode and decode of the input messages that dominate a link: pointer motion, keys and
// the largest clipboard chunk.
#include <benchmark/benchmark.h>

#include "input/link/protocol.hpp"

using quorbel::input::InputMsg;

namespace {

void round_trip(benchmark::State& state, const InputMsg& msg) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto wire = msg.encode();
    auto back = InputMsg::decode(*wire);
    benchmark::DoNotOptimize(back);
    bytes += wire->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Motion(benchmark::State& s) { round_trip(s, InputMsg::Motion{3.5f, -1.25f}); }
void BM_Key(benchmark::State& s) { round_trip(s, InputMsg::Key{30, true}); }
void BM_Hello(benchmark::State& s) { round_trip(s, InputMsg::Hello{3, "workstation-kitchen"}); }
void BM_Text(benchmark::State& s) { round_trip(s, InputMsg::Text{std::string(256, 'a')}); }
void BM_Clipboard32K(benchmark::State& s) {
  round_trip(s, InputMsg::ClipboardChunk{1, 0, 100000, std::vector<std::uint8_t>(32768, 0x42)});
}

void BM_MotionEncodeOnly(benchmark::State& state) {
  const InputMsg msg = InputMsg::Motion{3.5f, -1.25f};
  for (auto _ : state) benchmark::DoNotOptimize(msg.encode());
}

void BM_MotionDecodeOnly(benchmark::State& state) {
  const auto wire = *InputMsg(InputMsg::Motion{3.5f, -1.25f}).encode();
  for (auto _ : state) benchmark::DoNotOptimize(InputMsg::decode(wire));
}

}  // namespace

BENCHMARK(BM_Motion);
BENCHMARK(BM_Key);
BENCHMARK(BM_Hello);
BENCHMARK(BM_Text);
BENCHMARK(BM_Clipboard32K);
BENCHMARK(BM_MotionEncodeOnly);
BENCHMARK(BM_MotionDecodeOnly);
