// Injection hot paths: compiling a layout's chord table, typing text, writing uinput
// motion through the device seam into a pipe, and XTest key press+release pairs into an
// Xvfb this benchmark starts (timed until the server has reported every key event).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fixtures/env/xvfb.hpp"
#include "fixtures/probes/raw_event_listener.hpp"
#include "input/common/keymap.hpp"
#include "input/emulation/uinput.hpp"
#include "input/emulation/x11.hpp"

namespace {

namespace keymap = quorbel::input::keymap;
namespace emulation = quorbel::input::emulation;

void BM_ForLayout(benchmark::State& state, const char* layout) {
  for (auto _ : state) {
    auto lookup = keymap::KeyLookup::for_layout(layout, "");
    if (!lookup) state.SkipWithError("layout does not compile");
    benchmark::DoNotOptimize(lookup);
  }
}
BENCHMARK_CAPTURE(BM_ForLayout, us, "us")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ForLayout, de, "de")->Unit(benchmark::kMillisecond);

void BM_TypeText(benchmark::State& state) {
  auto lookup = keymap::KeyLookup::for_layout("us", "");
  std::string text;
  const std::string sample = "The quick brown fox jumps over the lazy dog, 1234567890! ";
  while (text.size() < 1000) text += sample;
  text.resize(1000);
  std::uint64_t steps = 0;
  keymap::KeyOperation op = [&steps](std::uint16_t, bool) -> std::expected<void, std::string> {
    ++steps;
    return {};
  };
  for (auto _ : state) {
    auto typed = keymap::type_text(lookup, text, op);
    benchmark::DoNotOptimize(typed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
  state.counters["steps_per_char"] = static_cast<double>(steps) / (static_cast<double>(state.iterations()) * 1000);
}
BENCHMARK(BM_TypeText);

// The device seam over a pipe whose other end a thread drains.
struct PipeSys final : emulation::UinputSys {
  int write_fd = -1;
  int open(const std::filesystem::path&, int) override { return write_fd; }
  int ioctl(int, unsigned long, unsigned long) override { return 0; }
  int ioctl(int, unsigned long, const void*) override { return 0; }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    ssize_t n = ::write(fd, data, size);
    return n >= 0 ? n : -errno;
  }
  void close(int fd) override { ::close(fd); }
};

void BM_UinputMotionToPipe(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread drain([&] {
    char buf[65536];
    while (::read(fds[0], buf, sizeof(buf)) > 0) {
    }
  });
  auto sys = std::make_shared<PipeSys>();
  sys->write_fd = fds[1];
  auto emulator = emulation::UinputEmulator::open("/dev/null", sys, {});
  if (!emulator) {
    state.SkipWithError(emulator.error().c_str());
  } else {
    for (auto _ : state) {
      auto moved = (*emulator)->motion(1.0f, -1.0f);
      benchmark::DoNotOptimize(moved);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    emulator->reset();  // closes the write end, which ends the drain
  }
  drain.join();
  ::close(fds[0]);
}
BENCHMARK(BM_UinputMotionToPipe);

void BM_XTestPressReleasePairs(benchmark::State& state) {
  using quorbel::testing::RawEventListener;
  using quorbel::testing::Xvfb;
  if (auto why = Xvfb::missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  auto server = Xvfb::start();
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto listener = RawEventListener::start((*server)->display());
  auto emulator = emulation::XTestEmulator::connect((*server)->display(), {});
  if (!listener || !emulator) {
    state.SkipWithError("cannot reach the X server");
    return;
  }
  // Each iteration sends 1000 pairs and waits until the server has reported all of them.
  constexpr std::size_t PAIRS = 1000;
  std::size_t sent = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < PAIRS; ++i) {
      (void)(*emulator)->key(30, true);
      (void)(*emulator)->key(30, false);
    }
    sent += 2 * PAIRS;
    if (!(*listener)->wait_for_count(sent, std::chrono::seconds(60))) {
      state.SkipWithError("events went missing");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * PAIRS));
}
BENCHMARK(BM_XTestPressReleasePairs)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
