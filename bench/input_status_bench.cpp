// The UI polls the input status once a second: the probes, the settings copy, both sides'
// records and the JSON reply.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "input/input_service.hpp"

namespace {

using namespace quorbel::input;

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("quorbel-status-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    InputPlatform platform;
    platform.emulator = [](emulation::EmulationContext) -> std::expected<std::unique_ptr<emulation::Emulator>,
                                                                          std::string> {
      return std::unexpected(std::string("none"));
    };
    platform.capture = [](capture::CaptureCallback, capture::GrabFlag)
        -> std::expected<std::unique_ptr<capture::CaptureBackend>, std::string> {
      return std::unexpected(std::string("none"));
    };
    platform.clipboard = []() -> std::expected<std::unique_ptr<clipboard::ClipboardBackend>, std::string> {
      return std::unexpected(std::string("none"));
    };
    auto advertised = std::make_shared<quorbel::discovery::AdvertisedInput>();
    auto made = InputService::create(dir, "bench", PeerResolver{}, advertised, std::move(platform));
    service = std::move(*made);
    service->settings()->update([](InputSettings& s) {
      for (int i = 0; i < 8; ++i) {
        s.trusted_hosts.push_back({fmt::format("{:016X}", i), fmt::format("host-{}", i)});
        s.targets.push_back(InputTarget{fmt::format("t{}", i), "desk", "192.0.2.1", std::nullopt, {29, 2}, true});
      }
    });
  }
  ~Fixture() {
    service.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<InputService> service;
};

void BM_InputStatus(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.service->status());
  }
}
BENCHMARK(BM_InputStatus);

void BM_InputStatusJson(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(to_json(f.service->status()));
  }
}
BENCHMARK(BM_InputStatusJson);

}  // namespace
