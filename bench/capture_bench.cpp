// Capture: XTest-to-callback latency under a private Xvfb, idle CPU of the X11 capture
// thread, evdev translation with a touchpad (pure, and through fake devices with real
// pipes), and how long a change of the grab flag and a stop take to act. Latencies are
// given as p50/p99 counters in microseconds.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures/env/xvfb.hpp"
#include "fixtures/fakes/fake_evdev.hpp"
#include "fixtures/probes/x11_client.hpp"
#include "input/capture/evdev.hpp"
#include "input/capture/x11.hpp"

namespace {

using namespace quorbel;
using namespace quorbel::input::capture;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void percentiles(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  state.counters["max_us"] = samples.back();
}

// Counts callbacks and wakes whoever waits for a count.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t seen = 0;
  CaptureCallback callback() {
    return [this](const CapturedEvent&) {
      {
        std::lock_guard lock(mutex);
        ++seen;
      }
      changed.notify_all();
      return false;
    };
  }
  bool wait(std::uint64_t n, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return seen >= n; });
  }
};

struct XServer {
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<testing::X11Client> client;
  bool ok(benchmark::State& state) {
    if (auto why = testing::Xvfb::missing()) {
      state.SkipWithError(why->c_str());
      return false;
    }
    auto x = testing::Xvfb::start();
    if (!x) {
      state.SkipWithError(x.error().c_str());
      return false;
    }
    xvfb = std::move(*x);
    auto c = testing::X11Client::connect(xvfb->display());
    if (!c) {
      state.SkipWithError(c.error().c_str());
      return false;
    }
    client = std::move(*c);
    return true;
  }
  // A server and the capture of its input feeding counter; none (the benchmark is
  // skipped with the reason) when either cannot be had.
  std::unique_ptr<x11::X11Capture> capture(benchmark::State& state, Counter& counter) {
    if (!ok(state)) return nullptr;
    auto cap = x11::X11Capture::start(counter.callback(), make_grab_flag(), xvfb->display());
    if (!cap) {
      state.SkipWithError(cap.error().c_str());
      return nullptr;
    }
    return std::move(*cap);
  }
};

void BM_X11_XTestToCallback(benchmark::State& state) {
  XServer x;
  Counter counter;
  auto cap = x.capture(state, counter);
  if (!cap) return;
  std::vector<double> samples;
  for (auto _ : state) {
    samples.clear();
    std::uint64_t expect = counter.seen;
    for (int i = 0; i < 5000; ++i) {
      const bool press = i % 2 == 0;
      const auto sent = Clock::now();
      x.client->key(38, press);
      if (!counter.wait(++expect)) {
        state.SkipWithError("an event did not arrive");
        return;
      }
      samples.push_back(micros(Clock::now() - sent));
    }
  }
  percentiles(state, samples);
}
BENCHMARK(BM_X11_XTestToCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time of one thread, in clock ticks.
long thread_ticks(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
  }
  return -1;
}

void BM_X11_IdleCpu(benchmark::State& state) {
  XServer x;
  Counter counter;
  auto cap = x.capture(state, counter);
  if (!cap) return;
  std::this_thread::sleep_for(100ms);
  for (auto _ : state) {
    const long before = thread_ticks("input-capture-x");
    std::this_thread::sleep_for(10s);
    const long after = thread_ticks("input-capture-x");
    state.counters["cpu_percent"] = 100.0 * static_cast<double>(after - before) / (10.0 * ::sysconf(_SC_CLK_TCK));
  }
}
BENCHMARK(BM_X11_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// One-finger strokes: ABS_X, ABS_Y, SYN per report.
std::vector<evdev::InputEvent> strokes(std::size_t reports) {
  std::vector<evdev::InputEvent> events;
  events.push_back({EV_KEY, BTN_TOUCH, 1});
  events.push_back({EV_KEY, BTN_TOOL_FINGER, 1});
  for (std::size_t i = 0; i < reports; ++i) {
    const auto step = static_cast<std::int32_t>(i % 1000);
    events.push_back({EV_ABS, ABS_X, 1000 + step});
    events.push_back({EV_ABS, ABS_Y, 2000 - step});
    events.push_back({EV_SYN, SYN_REPORT, 0});
  }
  return events;
}

void BM_Evdev_TranslateTouchpad(benchmark::State& state) {
  std::vector<evdev::Kind> kinds;
  kinds.push_back(evdev::Kind{evdev::Kind::Touchpad{Touchpad(40, 40)}});
  evdev::Dev dev{nullptr, std::move(kinds)};
  const auto events = strokes(10000);
  std::vector<CapturedEvent> out;
  out.reserve(16);
  for (auto _ : state) {
    for (const auto& e : events) {
      evdev::translate(dev, e, out);
      out.clear();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_Evdev_TranslateTouchpad);

void BM_Evdev_ThroughFakeDevices(benchmark::State& state) {
  testing::FakeEvdev fake;
  auto pad = fake.add(0, testing::FakeEvdev::touchpad("pad", 4000, 3000, 40, 40));
  Counter counter;
  auto cap = evdev::EvdevCapture::start(counter.callback(), make_grab_flag(), fake.source());
  if (!cap) {
    state.SkipWithError(cap.error().c_str());
    return;
  }
  // 512 reports per write: 1538 events, 12 KiB, within the pipe's room.
  const auto chunk = strokes(512);
  std::uint64_t events = 0;
  for (auto _ : state) {
    for (int round = 0; round < 200; ++round) {
      const std::uint64_t expect = counter.seen + 511;  // the first report of a stroke moves nothing
      if (!fake.send(pad, chunk)) {
        state.SkipWithError("write failed");
        return;
      }
      fake.send(pad, {{EV_KEY, BTN_TOOL_FINGER, 0}, {EV_KEY, BTN_TOUCH, 0}, {EV_SYN, SYN_REPORT, 0}});
      if (!counter.wait(expect)) {
        state.SkipWithError("events did not arrive");
        return;
      }
      events += chunk.size() + 3;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_Evdev_ThroughFakeDevices)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Evdev_GrabFlagToGrab(benchmark::State& state) {
  testing::FakeEvdev fake;
  auto kbd = fake.add(0, testing::FakeEvdev::keyboard("kbd"));
  Counter counter;
  auto flag = make_grab_flag();
  auto cap = evdev::EvdevCapture::start(counter.callback(), flag, fake.source());
  if (!cap) {
    state.SkipWithError(cap.error().c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const bool want = i % 2 == 0;
      const auto set = Clock::now();
      flag->store(want);
      while (fake.grabbed(kbd) != want) std::this_thread::sleep_for(50us);
      samples.push_back(micros(Clock::now() - set));
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    }
  }
  percentiles(state, samples);
}
BENCHMARK(BM_Evdev_GrabFlagToGrab)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_X11_GrabFlagToGrab(benchmark::State& state) {
  XServer x;
  if (!x.ok(state)) return;
  Counter counter;
  auto flag = make_grab_flag();
  auto cap = x11::X11Capture::start(counter.callback(), flag, x.xvfb->display());
  if (!cap) {
    state.SkipWithError(cap.error().c_str());
    return;
  }
  const auto size = x.client->screen_size();
  const std::pair<std::int16_t, std::int16_t> centre{static_cast<std::int16_t>(size.first / 2),
                                                     static_cast<std::int16_t>(size.second / 2)};
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      x.client->move_to(5, 5);
      x.client->sync();
      const auto set = Clock::now();
      flag->store(true);
      // The warp to the centre follows the grab at once.
      while (x.client->pointer() != centre) std::this_thread::sleep_for(50us);
      samples.push_back(micros(Clock::now() - set));
      flag->store(false);
      while (!x.client->keyboard_grabbable()) std::this_thread::sleep_for(50us);
      x.client->sync();
    }
  }
  percentiles(state, samples);
}
BENCHMARK(BM_X11_GrabFlagToGrab)->Iterations(1)->Unit(benchmark::kMillisecond);

template <typename Start>
void stop_latency(benchmark::State& state, Start start) {
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < 60; ++i) {
      auto cap = start();
      if (!cap) {
        state.SkipWithError("start failed");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 17));
      const auto asked = Clock::now();
      cap->stop();
      samples.push_back(micros(Clock::now() - asked));
    }
  }
  percentiles(state, samples);
}

void BM_Evdev_StopToReturn(benchmark::State& state) {
  testing::FakeEvdev fake;
  fake.add(0, testing::FakeEvdev::keyboard("kbd"));
  Counter counter;
  stop_latency(state, [&]() -> std::unique_ptr<CaptureBackend> {
    auto cap = evdev::EvdevCapture::start(counter.callback(), make_grab_flag(), fake.source());
    return cap ? std::move(*cap) : nullptr;
  });
}
BENCHMARK(BM_Evdev_StopToReturn)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_X11_StopToReturn(benchmark::State& state) {
  XServer x;
  if (!x.ok(state)) return;
  Counter counter;
  stop_latency(state, [&]() -> std::unique_ptr<CaptureBackend> {
    auto cap = x11::X11Capture::start(counter.callback(), make_grab_flag(), x.xvfb->display());
    return cap ? std::move(*cap) : nullptr;
  });
}
BENCHMARK(BM_X11_StopToReturn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
