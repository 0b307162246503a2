// Clipboard transfers: cutting content into chunks, reassembling chunks as they arrive
// from a peer, and the content digest used for echo suppression; the image routines on a
// screenshot-sized picture, the pixel digest, and an idle look at each change watch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "input/clipboard/desktop.hpp"
#include "input/clipboard/image.hpp"
#include "input/clipboard/sync.hpp"
#include "input/clipboard/wayland.hpp"
#include "input/clipboard/x11.hpp"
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

// A 1920 x 1080 picture like a screenshot: flat panels, a gradient, lines of "text".
clipboard::RgbaImage screenshot() {
  clipboard::RgbaImage image{1920, 1080, std::vector<std::uint8_t>(1920u * 1080u * 4)};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      bool panel = x < 300;
      bool glyph = !panel && (y % 24) < 14 && ((x * 7 + y * 3) % 11) < 4 && (x / 400 + y / 24) % 3 != 0;
      std::uint8_t shade = panel ? 40 : static_cast<std::uint8_t>(235 - y / 60);
      p[0] = glyph ? 20 : shade;
      p[1] = glyph ? 20 : static_cast<std::uint8_t>(panel ? 44 : shade);
      p[2] = glyph ? 30 : static_cast<std::uint8_t>(panel ? 52 : 240);
      p[3] = 255;
    }
  }
  return image;
}

void BM_EncodePng(benchmark::State& state) {
  auto image = screenshot();
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = clipboard::encode_png(image.width, image.height, image.pixels);
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

void BM_DecodePng(benchmark::State& state) {
  auto image = screenshot();
  auto png = *clipboard::encode_png(image.width, image.height, image.pixels);
  std::span bytes(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  for (auto _ : state) {
    auto decoded = clipboard::decode_image(bytes, clipboard::ImageFormat::Png);
    benchmark::DoNotOptimize(decoded->pixels.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond);

void BM_PixelHash(benchmark::State& state) {
  std::vector<std::uint8_t> pixels(8u << 20, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(clipboard::pixel_hash(2048, 1024, pixels));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_PixelHash);

quorbel::input::EnvLookup process_lookup() { return quorbel::input::process_env(); }

// Idle change_token on the X11 watch (DISPLAY must name a server) and on the Wayland
// watch (WAYLAND_DISPLAY must name a compositor with data-control); skipped otherwise.
void BM_X11WatchToken(benchmark::State& state) {
  auto watch = clipboard::SelectionWatch::create(process_lookup());
  if (!watch) {
    state.SkipWithError(("no X11 watch: " + watch.error()).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*watch)->token());
}
BENCHMARK(BM_X11WatchToken)->Unit(benchmark::kMicrosecond);

void BM_WaylandWatchToken(benchmark::State& state) {
  auto watch = clipboard::DataControlWatch::create(process_lookup());
  if (!watch) {
    state.SkipWithError(("no Wayland watch: " + watch.error().value_or("no data-control manager")).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*watch)->token());
}
BENCHMARK(BM_WaylandWatchToken)->Unit(benchmark::kMicrosecond);

}  // namespace
