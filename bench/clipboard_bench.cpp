// Clipboard transfers: cutting content into chunks, reassembling chunks as they arrive
// from a peer, and the content digest used for echo suppression.
#include <benchmark/benchmark.h>

#include "input/clipboard/sync.hpp"
#include "support/log.hpp"

namespace clipboard = quorbel::input::clipboard;

namespace {

void BM_Chunks(benchmark::State& state) {
  auto content = clipboard::Content::image(std::string(static_cast<std::size_t>(state.range(0)), 'p'));
  for (auto _ : state) {
    auto chunks = clipboard::chunks(content, 1);
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Chunks)->Arg(70000)->Arg(16 << 20);

// One whole transfer through on_chunk (the worker's clipboard cannot be opened, so the
// complete content is only posted and dropped).
void BM_Reassemble(benchmark::State& state) {
  quorbel::support::log::set_filter("off");
  clipboard::ClipboardSync sync([]() -> std::expected<std::unique_ptr<clipboard::ClipboardBackend>, std::string> {
    return std::unexpected(std::string("none"));
  });
  sync.add_peer("target:a", [](const clipboard::ClipboardChunk&) { return true; });
  sync.set_enabled(true);
  const auto total = static_cast<std::uint32_t>(state.range(0));
  auto chunks = clipboard::chunks(clipboard::Content::image(std::string(total, 'p')), 1);
  std::uint32_t id = 0;
  for (auto _ : state) {
    ++id;
    for (const auto& c : chunks) sync.on_chunk("target:a", id, c.kind, c.total, c.data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  sync.set_enabled(false);
}
BENCHMARK(BM_Reassemble)->Arg(70000)->Arg(16 << 20);

void BM_ContentHash(benchmark::State& state) {
  auto content = clipboard::Content::text(std::string(static_cast<std::size_t>(state.range(0)), 't'));
  for (auto _ : state) benchmark::DoNotOptimize(content.hash());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ContentHash)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace
