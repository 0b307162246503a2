// Capture-to-playout delay between two devices. Device A runs an AudioSender recording
// the monitor of null sink "src"; device B runs a ReceiverHub playing into null sink
// "dst"; one private sound server serves both. A click train is played into src (left
// channel) and found again in dst.monitor. The measuring side's own delay (player buffer,
// monitor and recording) is calibrated all through the run by a second click train
// played straight into dst (right channel, half a period later) and recorded the same way:
// its median is subtracted from every streamed click.
//
// CPU time is read from each thread's own CPU clock: the sender's threads (started from a
// thread named "bench-tx") and the receiver's ("bench-rx", "rx-*" and the sound-server
// client thread its playback stream runs), taken before the measuring clients start, so
// the player and recorder are not counted.
//
//   audio_latency [seconds]   (30 by default); prints one JSON line.
#include <dirent.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/receiver.hpp"
#include "audio/sender.hpp"
#include "support/captured_log.hpp"
#include "support/netns.hpp"
#include "support/pulse.hpp"
#include "support/receiver_helpers.hpp"
#include "support/thread.hpp"

namespace audio = quorbel::audio;
namespace qt = quorbel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RATE = 48000;
constexpr std::size_t BLOCK = 480;        // 10 ms
constexpr std::uint64_t PERIOD = 28800;   // a click every 600 ms
constexpr std::uint64_t CLICK = 240;      // 5 ms of 1 kHz
constexpr float LEVEL = 0.6f;

double seconds_of(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Plays a click train on one channel of a sink, 10 ms per write, and notes when each
// click's first frame reaches the sink: the time the write returned, plus the stream's
// latency then (which ends with the block just written), less the frames after the onset.
class Clicker {
 public:
  Clicker(const std::string& sink, int channel, std::uint64_t offset) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(BLOCK * 4 * 2 * sizeof(float));  // 40 ms
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "quorbel-bench", PA_STREAM_PLAYBACK, sink.c_str(), "clicks", &spec, nullptr,
                            &attr, &error);
    if (stream_ == nullptr) {
      failure = pa_strerror(error);
      return;
    }
    thread_ = std::thread([this, channel, offset] {
      std::vector<float> block(BLOCK * 2);
      std::uint64_t frame = 0;
      while (!stop_.load()) {
        std::optional<std::size_t> onset;
        for (std::size_t i = 0; i < BLOCK; ++i) {
          const std::uint64_t f = frame + i + PERIOD - offset;
          const std::uint64_t phase = f % PERIOD;
          if (phase == 0) onset = i;
          const float v = phase < CLICK ? LEVEL * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(phase) / RATE)) : 0.0f;
          block[2 * i] = channel == 0 ? v : 0.0f;
          block[2 * i + 1] = channel == 1 ? v : 0.0f;
        }
        int err = 0;
        if (pa_simple_write(stream_, block.data(), block.size() * sizeof(float), &err) < 0) break;
        const auto now = Clock::now();
        const pa_usec_t latency = pa_simple_get_latency(stream_, &err);
        if (onset) {
          const double at = seconds_of(now) + static_cast<double>(latency) / 1e6 - static_cast<double>(BLOCK - *onset) / RATE;
          std::lock_guard lock(mutex_);
          played_.push_back(at);
        }
        frame += BLOCK;
      }
    });
  }
  ~Clicker() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (stream_ != nullptr) pa_simple_free(stream_);
  }
  std::vector<double> played() {
    std::lock_guard lock(mutex_);
    return played_;
  }
  std::optional<std::string> failure;

 private:
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> played_;
  std::thread thread_;
};

// Records dst.monitor in 10 ms reads and finds click onsets on each channel; the time of
// a frame is the time its read returned, less the stream's latency then, less the frames
// after it in the block.
struct Onsets {
  std::vector<double> left;
  std::vector<double> right;
};

std::optional<Onsets> record_onsets(const std::string& source, double seconds, std::string& failure) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(BLOCK * 2 * sizeof(float));
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "quorbel-bench", PA_STREAM_RECORD, source.c_str(), "clicks-back", &spec,
                                    nullptr, &attr, &error);
  if (stream == nullptr) {
    failure = pa_strerror(error);
    return std::nullopt;
  }
  Onsets out;
  std::vector<float> block(BLOCK * 2);
  std::size_t quiet[2] = {0, 0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (pa_simple_read(stream, block.data(), block.size() * sizeof(float), &error) < 0) {
      failure = pa_strerror(error);
      break;
    }
    const auto now = Clock::now();
    const pa_usec_t latency = pa_simple_get_latency(stream, &error);
    for (std::size_t i = 0; i < BLOCK; ++i) {
      for (int c = 0; c < 2; ++c) {
        if (std::fabs(block[2 * i + static_cast<std::size_t>(c)]) > 0.2f) {
          if (quiet[c] > 4800) {
            const double at = seconds_of(now) - static_cast<double>(latency) / 1e6 - static_cast<double>(BLOCK - i) / RATE;
            (c == 0 ? out.left : out.right).push_back(at);
          }
          quiet[c] = 0;
        } else {
          ++quiet[c];
        }
      }
    }
  }
  pa_simple_free(stream);
  return out;
}

// Delay of each played click to the first onset after it within one period.
std::vector<double> delays_ms(const std::vector<double>& played, const std::vector<double>& found, std::size_t& missed) {
  std::vector<double> out;
  // The measuring side's own estimate of when a click left its player can be off by a
  // few milliseconds either way, so a click found up to 100 ms before that estimate is
  // still this one; clicks are a period apart, which bounds the search ahead.
  const double window = static_cast<double>(PERIOD) / RATE;
  for (double p : played) {
    auto it = std::lower_bound(found.begin(), found.end(), p - 0.1);
    if (it != found.end() && *it - p < window - 0.1) {
      out.push_back((*it - p) * 1000.0);
    } else {
      ++missed;
    }
  }
  return out;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size()) - 1, std::floor(q * static_cast<double>(v.size()))))];
}

struct ThreadEntry {
  int tid;
  std::string name;
};

std::vector<ThreadEntry> threads() {
  std::vector<ThreadEntry> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back({std::atoi(entry->d_name), name});
  }
  ::closedir(dir);
  return out;
}

// The CPU clock of another thread of this process, as the kernel encodes per-thread
// clock ids (what pthread_getcpuclockid returns for a thread of ours).
double thread_cpu_seconds(int tid) {
  const clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return 0.0;  // the thread ended
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpu_of(const std::vector<int>& tids) {
  double total = 0.0;
  for (int tid : tids) total += thread_cpu_seconds(tid);
  return total;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "audio_latency: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  if (auto why = qt::PulseServer::missing()) {
    std::printf("{\"skipped\": \"%s\"}\n", why->c_str());
    return 0;
  }
  auto lab = qt::NetnsLab::create(2);
  if (!lab) {
    std::printf("{\"skipped\": \"%s\"}\n", lab.error().c_str());
    return 0;
  }
  auto server = qt::PulseServer::start();
  if (!server) return fail(server.error());
  for (const char* sink : {"src", "dst"}) {
    if (auto loaded = (*server)->load_null_sink(sink, 2); !loaded) return fail(loaded.error());
  }
  qt::CapturedLog log("quorbel_lib::audio=info,warn", 16384);

  std::unique_ptr<audio::ReceiverHub> hub;
  std::string receiver_id;
  std::string error;
  (*lab)->spawn_in(1, [&] {
    quorbel::support::set_thread_name("bench-rx");
    hub = std::make_unique<audio::ReceiverHub>(std::make_shared<quorbel::discovery::AdvertisedReceivers>());
    receiver_id = hub->add(std::string("pulse_sink:dst")).id;
    if (auto up = hub->start_endpoint(receiver_id); !up) error = up.error();
  }).join();
  if (!error.empty()) return fail(error);
  audio::AudioSender sender(1.0f);
  (*lab)->spawn_in(0, [&] {
    quorbel::support::set_thread_name("bench-tx");
    auto started = sender.start((*lab)->ip(1), receiver_id, std::string("pulse:src.monitor"), audio::ChannelMode::Stereo,
                                {"tx-0000be0c", "Device A"});
    if (!started) error = started.error();
  }).join();
  if (!error.empty()) return fail(error);
  const auto deadline = Clock::now() + 15s;
  while (hub->inbound_count() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (hub->inbound_count() == 0) return fail("the stream never reached the receiver");
  std::this_thread::sleep_for(2s);  // the playback stream is open, start-up is over

  // What the sound server granted the streams under test (buffer and device latency).
  for (const char* kind : {"source-outputs", "sink-inputs"}) {
    if (auto listed = (*server)->pactl({"list", kind})) {
      std::istringstream lines(*listed);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("Latency") != std::string::npos || line.find("media.name") != std::string::npos) {
          std::fprintf(stderr, "%s:%s\n", kind, line.c_str());
        }
      }
    }
  }
  std::vector<int> sender_tids;
  std::vector<int> receiver_tids;
  for (const auto& t : threads()) {
    if (t.name == "bench-tx") sender_tids.push_back(t.tid);
    if (t.name == "bench-rx" || t.name.starts_with("rx-") || t.name == "threaded-ml") receiver_tids.push_back(t.tid);
    std::fprintf(stderr, "thread %d %s\n", t.tid, t.name.c_str());
  }

  // Measuring side: streamed clicks into src on the left, calibration clicks into dst on
  // the right, half a period later.
  Clicker streamed("src", 0, 0);
  Clicker direct("dst", 1, PERIOD / 2);
  if (streamed.failure) return fail("player: " + *streamed.failure);
  if (direct.failure) return fail("player: " + *direct.failure);
  std::this_thread::sleep_for(1s);
  const auto before = quorbel::testing::receiver_stats(log.matching("last 5 s"));
  const double tx0 = cpu_of(sender_tids);
  const double rx0 = cpu_of(receiver_tids);
  const auto t0 = Clock::now();
  std::vector<std::uint32_t> targets;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      targets.push_back(hub->latency_ms_for(receiver_id));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto found = record_onsets("dst.monitor", seconds, error);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double tx1 = cpu_of(sender_tids);
  const double rx1 = cpu_of(receiver_tids);
  sampling.store(false);
  sampler.join();
  for (int tid : sender_tids) std::fprintf(stderr, "sender thread %d: %.3f s CPU\n", tid, thread_cpu_seconds(tid));
  for (int tid : receiver_tids) std::fprintf(stderr, "receiver thread %d: %.3f s CPU\n", tid, thread_cpu_seconds(tid));
  if (!found) return fail("recorder: " + error);
  // Clicks played in the measured span and late enough to have come back within it.
  const double first = seconds_of(t0) + 0.05;
  const double last = seconds_of(t0) + wall - static_cast<double>(PERIOD) / RATE;
  auto in_span = [&](std::vector<double> v) {
    std::erase_if(v, [&](double t) { return t < first || t > last; });
    return v;
  };
  std::size_t missed = 0;
  std::size_t calibration_missed = 0;
  const auto calibration = delays_ms(in_span(direct.played()), found->right, calibration_missed);
  const auto raw = delays_ms(in_span(streamed.played()), found->left, missed);
  const double offset = quantile(calibration, 0.5);
  std::vector<double> latency;
  for (double d : raw) latency.push_back(d - offset);

  std::this_thread::sleep_for(5500ms);  // the statistics line that covers the end
  auto after = quorbel::testing::receiver_stats(log.matching("last 5 s"));
  const std::uint64_t lost = after.lost - before.lost;
  const std::uint64_t stalled = after.stalled - before.stalled;
  const std::uint64_t late = after.late - before.late;
  const double target_low = targets.empty() ? 0.0 : *std::min_element(targets.begin(), targets.end());
  const double target_high = targets.empty() ? 0.0 : *std::max_element(targets.begin(), targets.end());
  (void)sender.stop();
  hub.reset();

  std::printf(
      "{\"seconds\": %.1f, \"clicks\": %zu, \"clicks_missed\": %zu, \"latency_ms_p50\": %.1f, \"latency_ms_p95\": %.1f, "
      "\"latency_ms_min\": %.1f, \"latency_ms_max\": %.1f, \"calibration_ms_p50\": %.1f, \"calibration_ms_p95\": %.1f, "
      "\"dropouts\": %llu, \"packets_lost\": %llu, \"packets_late\": %llu, \"frames_stalled\": %llu, "
      "\"jitter_target_ms_min\": %.0f, \"jitter_target_ms_max\": %.0f, "
      "\"sender_cpu_ms_per_s\": %.2f, \"receiver_cpu_ms_per_s\": %.2f, \"cpu_clock\": \"per-thread\"}\n",
      wall, raw.size(), missed, quantile(latency, 0.5), quantile(latency, 0.95), quantile(latency, 0.0),
      quantile(latency, 1.0), offset, quantile(calibration, 0.95),
      static_cast<unsigned long long>(lost + stalled + missed), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(late), static_cast<unsigned long long>(stalled), target_low, target_high,
      1000.0 * (tx1 - tx0) / wall, 1000.0 * (rx1 - rx0) / wall);
  return 0;
}
