// Forwarding from the capture callback to the controlled device on loopback: the real
// controller, link worker and secure link on one side, a responder that decrypts and
// timestamps every message on the other. Latency is measured one event at a time (the
// next goes out once the last arrived); throughput with events sent back to back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "input/controller/controller.hpp"
#include "input/link/secure.hpp"
#include "input/settings/settings_store.hpp"
#include "support/net/sockets.hpp"

namespace {

using namespace quorbel;
using namespace quorbel::input;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEvents = 10000;
// An address of its own on loopback, so that the input port does not meet a running
// program's listener.
constexpr const char* kPeerIp = "127.0.0.42";

Identity make_identity() {
  auto pair = crypto::noise::generate_keypair();
  return Identity{pair->private_key, pair->public_key};
}

struct Rig {
  Identity peer_identity = make_identity();
  std::optional<support::net::TcpListener> listener;
  std::thread peer;
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::vector<Clock::time_point> arrival = std::vector<Clock::time_point>(2 * kEvents + 16);
  std::filesystem::path dir;
  std::shared_ptr<Shared> shared;
  std::unique_ptr<InputController> controller;
  std::string error;

  bool start() {
    auto bound = support::net::TcpListener::bind(*support::net::SocketAddr::parse_ip(kPeerIp, INPUT_PORT));
    if (!bound) {
      error = bound.error();
      return false;
    }
    listener.emplace(std::move(*bound));
    peer = std::thread([this] { serve(); });

    dir = std::filesystem::temp_directory_path() / ("quorbel-forwarding-bench-" + std::to_string(::getpid()));
    InputSettings settings;
    settings.host_enabled = true;
    InputTarget target;
    target.id = "kvm-bench000";
    target.ip = kPeerIp;
    target.fingerprint = peer_identity.fingerprint();
    target.confirmed = true;
    settings.targets.push_back(target);
    auto store = std::make_shared<SettingsStore>(dir, settings);
    shared = std::make_shared<Shared>(capture::make_grab_flag(), nullptr);
    controller = std::make_unique<InputController>(make_identity(), "Bench", shared, store, PeerResolver{},
                                                   capture::CaptureFactory{});
    controller->apply(settings);
    const auto deadline = Clock::now() + 5s;
    while (!shared->is_connected("kvm-bench000")) {
      if (Clock::now() > deadline) {
        error = "the link did not come up";
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    auto core = shared->core.lock();
    shared->switch_to(**core, "kvm-bench000");
    return true;
  }

  void serve() {
    while (!stop) {
      auto accepted = listener->accept(50ms);
      if (!accepted || !*accepted) {
        continue;
      }
      auto link = handshake(std::move(**accepted), peer_identity.private_key, "Bench peer", false);
      if (!link) {
        continue;
      }
      (void)link->sender.send(InputMsg::PairingAccepted{});
      while (!stop) {
        auto message = link->receiver.recv();
        if (!message) {
          break;
        }
        if (const auto* motion = message->get_if<InputMsg::Motion>()) {
          const auto seq = static_cast<std::size_t>(motion->dx);
          if (seq < arrival.size()) {
            arrival[seq] = Clock::now();
          }
          received.fetch_add(1, std::memory_order_release);
        } else if (message->is<InputMsg::Ping>()) {
          (void)link->sender.send(InputMsg::Pong{});
        }
      }
    }
  }

  ~Rig() {
    if (controller) {
      controller->stop();
    }
    stop = true;
    if (peer.joinable()) {
      peer.join();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

bool capture_motion(Shared& shared, int seq) {
  return handle_captured_event(shared, capture::CapturedEvent::motion(static_cast<float>(seq), 1));
}

void BM_ForwardingLatency(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::vector<double> micros;
  micros.reserve(kEvents);
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      const int before = rig.received.load(std::memory_order_acquire);
      const auto sent = Clock::now();
      capture_motion(*rig.shared, i);
      while (rig.received.load(std::memory_order_acquire) == before) {
      }
      micros.push_back(std::chrono::duration<double, std::micro>(rig.arrival[i] - sent).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_ForwardingLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ForwardingThroughput(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      capture_motion(*rig.shared, i);
    }
    while (rig.received.load(std::memory_order_acquire) < kEvents) {
      std::this_thread::yield();
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["events_per_s"] = kEvents / seconds;
}
BENCHMARK(BM_ForwardingThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
