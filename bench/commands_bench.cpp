// Round trips of the command entry: a UI-thread command, the discovery table with 64
// devices, and the stream information (8 senders, 8 receivers) through the blocking hop,
// with p50 and p99 in microseconds and the hop's cost as a ratio to the same body inline.
//
// Run as root it takes a network namespace of its own, so the discovery port is private
// and 64 peers can announce from 127.0.0.2-65.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands/routing/router.hpp"
#include "app/commands/common.hpp"
#include "app/commands/streams.hpp"
#include "app/app.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quorbel::support::json::Json;

constexpr int PEERS = 64;

bool private_network() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip link set lo multicast on") == 0;
}

struct Rig {
  Rig() {
    networked = private_network();
    const std::string root = "/tmp/quorbel-commands-bench-" + std::to_string(::getpid());
    quorbel::app::AppOptions options;
    options.argv = {"bench"};
    options.env = [root](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "XDG_CONFIG_HOME") return root;
      return std::nullopt;
    };
    options.passwd_home = [] { return std::optional<std::string>(); };
    auto refuse = [] { return std::string("not in the benchmark"); };
    options.input_platform.emulator = [refuse](quorbel::input::emulation::EmulationContext)
        -> std::expected<std::unique_ptr<quorbel::input::emulation::Emulator>, std::string> {
      return std::unexpected(refuse());
    };
    options.input_platform.capture = [refuse](quorbel::input::capture::CaptureCallback, quorbel::input::capture::GrabFlag)
        -> std::expected<std::unique_ptr<quorbel::input::capture::CaptureBackend>, std::string> {
      return std::unexpected(refuse());
    };
    options.input_platform.clipboard =
        [refuse]() -> std::expected<std::unique_ptr<quorbel::input::clipboard::ClipboardBackend>, std::string> {
      return std::unexpected(refuse());
    };
    options.discovery_hooks.lan_address = [] { return std::optional<quorbel::discovery::Ipv4Addr>({{127, 0, 0, 1}}); };
    options.discovery_hooks.hostname = [] { return std::string("bench"); };
    app = std::make_unique<quorbel::app::App>(std::move(options));
    for (int i = 0; i < 8; ++i) {
      if (auto guard = app->senders->lock()) (*guard)->add();
      if (auto guard = app->receivers->lock()) (*guard)->add(std::nullopt);
    }
    if (networked) {
      if (auto guard = app->discovery->lock()) (*guard)->start();
      announcer = std::thread([this] { announce_loop(); });
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline && devices() < PEERS) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Rig() {
    stop.store(true);
    if (announcer.joinable()) announcer.join();
    quorbel::app::shutdown_services(*app);
  }

  std::size_t devices() {
    auto guard = app->discovery->lock();
    return guard ? (*guard)->get_discovered_devices().size() : 0;
  }

  // Every peer announces from its own loopback address once a second, straight to the
  // discovery port.
  void announce_loop() {
    std::vector<int> sockets;
    for (int i = 0; i < PEERS; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000002 + i);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        continue;
      }
      sockets.push_back(fd);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quorbel::discovery::DISCOVERY_PORT);
    to.sin_addr.s_addr = htonl(0x7f000001);
    while (!stop.load()) {
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        const std::string ip = "127.0.0." + std::to_string(2 + i);
        const std::string text = "QUORBEL:ANNOUNCE|" + ip + "|peer-" + std::to_string(i) +
                                 "|rx-0000000" + std::to_string(i % 10) + "=Desk;rx-1000000" +
                                 std::to_string(i % 10) + "=Lounge|in=0123456789ABCDEF|need=consent";
        ::sendto(sockets[i], text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      for (int t = 0; t < 10 && !stop.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : sockets) ::close(fd);
  }

  bool networked = false;
  std::unique_ptr<quorbel::app::App> app;
  std::atomic<bool> stop{false};
  std::thread announcer;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

// One routed command, waited for.
std::chrono::nanoseconds round_trip(std::string_view name) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  const auto start = Clock::now();
  quorbel::app::route(*rig().app, name, Json::object(), [&](quorbel::app::CommandResult result) {
    benchmark::DoNotOptimize(result);
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return done; });
  return Clock::now() - start;
}

void report(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["p50_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
}

void run_command(benchmark::State& state, std::string_view name) {
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(std::chrono::duration<double, std::micro>(round_trip(name)).count());
  report(state, samples);
}

void BM_GetPlatformInfo(benchmark::State& state) { run_command(state, "get_platform_info"); }

void BM_GetNetworkDevices64(benchmark::State& state) {
  if (!rig().networked || rig().devices() < PEERS) {
    state.SkipWithError("needs root for a private network namespace with 64 announcing peers");
    return;
  }
  run_command(state, "get_network_devices");
  state.counters["devices"] = static_cast<double>(rig().devices());
}

void BM_GetStreamInfo8x8(benchmark::State& state) { run_command(state, "get_stream_info"); }

// The same body with and without the hop to the pools, alternated so both see the same
// machine; the ratio is routed p50 over inline p50.
void BM_BlockingHopRatio(benchmark::State& state) {
  std::vector<double> routed, inline_body;
  for (auto _ : state) {
    routed.push_back(std::chrono::duration<double, std::micro>(round_trip("get_stream_info")).count());
    const auto start = Clock::now();
    auto info = quorbel::app::commands::stream_info(*rig().app);
    auto text = quorbel::app::commands::render(*info);
    benchmark::DoNotOptimize(text);
    inline_body.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(routed.begin(), routed.end());
  std::sort(inline_body.begin(), inline_body.end());
  const double routed_p50 = routed[routed.size() / 2];
  const double inline_p50 = inline_body[inline_body.size() / 2];
  state.counters["routed_p50_us"] = routed_p50;
  state.counters["inline_p50_us"] = inline_p50;
  state.counters["ratio"] = inline_p50 > 0 ? routed_p50 / inline_p50 : 0;
}

BENCHMARK(BM_GetPlatformInfo);
BENCHMARK(BM_GetNetworkDevices64);
BENCHMARK(BM_GetStreamInfo8x8);
BENCHMARK(BM_BlockingHopRatio);

}  // namespace
