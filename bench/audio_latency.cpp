// Capture-to-playout delay of the audio path between two devices, each in a network
// namespace of its own. Two methods:
//
// - By default, sink to sink between two sound servers (see run_two_servers below): the
//   delay from a click's nominal time in the sending server's sink to its nominal time in
//   the receiving server's, with a budget per stage beside it.
// - --calibrated, the former method: device A runs an AudioSender recording
// the monitor of null sink "src"; device B runs a ReceiverHub playing into null sink
// "dst"; one private sound server serves both, or with --daemons 2 each device has its
// own (as two real machines do: two clocks, which drift apart). A click train is played into src (left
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
// The receiver's playback queue and jitter target are sampled every 100 ms; their course
// is printed to standard error once a second. --probe-capture also records src.monitor
// in a second stream opened as the sender opens its own, and times every read: how evenly
// the sound server hands out 10 ms capture blocks.
//
// The sound servers run as a desktop runs its own: device threads at real-time priority,
// the rest raised (granted to root; see PulseServer::Scheduling; "servers_real_time" says
// whether it was granted). --plain-servers keeps them at normal priority, as the tests
// run them.
//
//   audio_latency --calibrated [seconds] [--daemons 1|2] [--probe-capture] [--plain-servers]
//   (30 s and one daemon by default); prints one JSON line.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse/capture.hpp"
#include "audio/pulse/playback.hpp"
#include "audio/receiver/receiver.hpp"
#include "audio/sender/sender.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/subprocess.hpp"
#include "fixtures/env/netns_lab.hpp"
#include "fixtures/env/pulse_server.hpp"
#include "fixtures/rigs/packet_feeder.hpp"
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

// A client of a sound server on a thread of its own: opens a stream, then calls step for
// every 10 ms block until stopped or step says to end. step may note figures (times), which
// are kept in order.
class ClientThread {
 public:
  using Notes = std::function<void(double)>;
  using Step = std::function<bool(pa_simple* stream, const Notes& note)>;

  ClientThread(const std::string& server, pa_stream_direction_t direction, const std::string& device, const char* name,
               const pa_buffer_attr& attr, Step step) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, 2};
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "quorbel-bench", direction, device.c_str(), name, &spec, nullptr, &attr,
                            &error);
    if (stream_ == nullptr) {
      failure = pa_strerror(error);
      return;
    }
    thread_ = std::thread([this, step = std::move(step)] {
      const Notes note = [this](double value) {
        std::lock_guard lock(mutex_);
        notes_.push_back(value);
      };
      while (!stop_.load() && step(stream_, note)) {
      }
    });
  }
  ~ClientThread() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (stream_ != nullptr) pa_simple_free(stream_);
  }
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;
  std::vector<double> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::optional<std::string> failure;

 private:
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> notes_;
  std::thread thread_;
};

// Buffer attributes with everything left to the server but the target length (playback)
// or fragment size (record), in bytes; 0 leaves that to the server too.
pa_buffer_attr attributes(std::uint32_t tlength, std::uint32_t fragsize) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = tlength == 0 ? static_cast<std::uint32_t>(-1) : tlength;
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = fragsize == 0 ? static_cast<std::uint32_t>(-1) : fragsize;
  return attr;
}

constexpr std::uint32_t BLOCK_BYTES = BLOCK * 2 * sizeof(float);
constexpr std::uint32_t RECORD_FRAGMENT_BYTES = BLOCK_BYTES / 4;

// Plays a click train on one channel of a sink, 10 ms per write, and notes when each
// click's first frame reaches the sink: the time the write returned, plus the stream's
// latency then (which ends with the block just written), less the frames after the onset.
std::unique_ptr<ClientThread> clicker(const std::string& server, const std::string& sink, int channel,
                                      std::uint64_t offset) {
  auto block = std::make_shared<std::vector<float>>(BLOCK * 2);
  auto frame = std::make_shared<std::uint64_t>(0);
  return std::make_unique<ClientThread>(
      server, PA_STREAM_PLAYBACK, sink, "clicks", attributes(4 * BLOCK_BYTES, 0),  // 40 ms
      [=](pa_simple* stream, const ClientThread::Notes& note) {
        std::optional<std::size_t> onset;
        for (std::size_t i = 0; i < BLOCK; ++i) {
          const std::uint64_t f = *frame + i + PERIOD - offset;
          const std::uint64_t phase = f % PERIOD;
          if (phase == 0) onset = i;
          const float v = phase < CLICK ? LEVEL * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(phase) / RATE)) : 0.0f;
          (*block)[2 * i] = channel == 0 ? v : 0.0f;
          (*block)[2 * i + 1] = channel == 1 ? v : 0.0f;
        }
        int err = 0;
        if (pa_simple_write(stream, block->data(), block->size() * sizeof(float), &err) < 0) return false;
        const auto now = Clock::now();
        const pa_usec_t latency = pa_simple_get_latency(stream, &err);
        if (onset) {
          note(seconds_of(now) + static_cast<double>(latency) / 1e6 - static_cast<double>(BLOCK - *onset) / RATE);
        }
        *frame += BLOCK;
        return true;
      });
}

// Reads a source as the sender's capture does (10 ms blocks, fragment size 480 frames,
// the rest left to the server) and notes how long each read took to return, in ms, while
// measuring is set.
std::unique_ptr<ClientThread> capture_probe(const std::string& server, const std::string& source,
                                            std::shared_ptr<std::atomic<bool>> measuring) {
  auto block = std::make_shared<std::vector<float>>(BLOCK * 2);
  auto last = std::make_shared<Clock::time_point>(Clock::now());
  return std::make_unique<ClientThread>(
      server, PA_STREAM_RECORD, source, "capture-probe", attributes(0, BLOCK_BYTES),
      [=](pa_simple* stream, const ClientThread::Notes& note) {
        int err = 0;
        if (pa_simple_read(stream, block->data(), block->size() * sizeof(float), &err) < 0) return false;
        const auto now = Clock::now();
        if (measuring->load()) note(std::chrono::duration<double, std::milli>(now - *last).count());
        *last = now;
        return true;
      });
}

// Records dst.monitor in 10 ms reads and finds click onsets on each channel; the time of
// a frame is the time its read returned, less the stream's latency then, less the frames
// after it in the block.
//
// The recording asks for 2.5 ms fragments. A sink renders in periods of the shortest
// latency any of its clients asks for, and a monitor recording in 10 ms fragments would
// make dst render 10 ms at a time, where the playback stream under test asks for about
// 5 ms: the measurement would change what it measures.
struct Onsets {
  std::vector<double> left;
  std::vector<double> right;
};

std::optional<Onsets> record_onsets(const std::string& server, const std::string& source, double seconds,
                                    std::string& failure) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, 2};
  const pa_buffer_attr attr = attributes(0, RECORD_FRAGMENT_BYTES);
  int error = 0;
  pa_simple* stream = pa_simple_new(server.c_str(), "quorbel-bench", PA_STREAM_RECORD, source.c_str(), "clicks-back",
                                    &spec, nullptr, &attr, &error);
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

// Loads "src" on the sending server and "dst" on the receiving one; why not, when one fails.
std::optional<std::string> load_sinks(qt::PulseServer& tx, qt::PulseServer& rx) {
  if (auto loaded = tx.load_null_sink("src", 2); !loaded) return loaded.error();
  if (auto loaded = rx.load_null_sink("dst", 2); !loaded) return loaded.error();
  return std::nullopt;
}

// Starts a receiver hub on device 1 playing into dst and a sender on device 0 capturing
// src.monitor; why not, when one of them fails.
std::optional<std::string> start_program(qt::NetnsLab& lab, qt::PulseServer& rx,
                                         std::unique_ptr<audio::ReceiverHub>& hub, std::string& receiver_id,
                                         audio::AudioSender& sender) {
  std::optional<std::string> error;
  lab.spawn_in(1, [&] {
    quorbel::support::set_thread_name("bench-rx");
    hub = std::make_unique<audio::ReceiverHub>(std::make_shared<quorbel::discovery::AdvertisedReceivers>(),
                                               audio::pulse_playback_devices(rx.address()));
    receiver_id = hub->add(std::string("pulse_sink:dst")).id;
    if (auto up = hub->start_endpoint(receiver_id); !up) error = up.error();
  }).join();
  if (error) return error;
  lab.spawn_in(0, [&] {
    quorbel::support::set_thread_name("bench-tx");
    auto started = sender.start(lab.ip(1), receiver_id, std::string("pulse:src.monitor"), audio::ChannelMode::Stereo,
                                {"tx-0000be0c", "Device A"});
    if (!started) error = started.error();
  }).join();
  return error;
}

std::optional<std::string> start_stream(qt::NetnsLab& lab, qt::PulseServer& tx, qt::PulseServer& rx,
                                        std::unique_ptr<audio::ReceiverHub>& hub, std::string& receiver_id,
                                        audio::AudioSender& sender) {
  if (auto failed = load_sinks(tx, rx)) return failed;
  return start_program(lab, rx, hub, receiver_id, sender);
}

}  // namespace

// The former method: one process's view, its own delay calibrated away.
static int run_calibrated(int argc, char** argv) {
  double seconds = 30.0;
  int daemons = 1;
  bool probe_capture = false;
  bool plain_servers = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--daemons" && i + 1 < argc) {
      daemons = std::atoi(argv[++i]);
    } else if (arg == "--probe-capture") {
      probe_capture = true;
    } else if (arg == "--plain-servers") {
      plain_servers = true;
    } else if (arg == "--calibrated") {
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (daemons != 1 && daemons != 2) return fail("--daemons takes 1 or 2");
  if (auto why = qt::PulseServer::missing()) {
    std::printf("{\"skipped\": \"%s\"}\n", why->c_str());
    return 0;
  }
  auto lab = qt::NetnsLab::create(2);
  if (!lab) {
    std::printf("{\"skipped\": \"%s\"}\n", lab.error().c_str());
    return 0;
  }
  // The receiver's server first: the one started last is the process's default, which
  // the sender's capture uses; the receiver plays on its own by address.
  const auto scheduling = plain_servers ? qt::PulseServer::Scheduling::Plain : qt::PulseServer::Scheduling::Desktop;
  auto rx_server = qt::PulseServer::start(scheduling);
  if (!rx_server) return fail(rx_server.error());
  std::unique_ptr<qt::PulseServer> second;
  if (daemons == 2) {
    auto started = qt::PulseServer::start(scheduling);
    if (!started) return fail(started.error());
    second = std::move(*started);
  }
  qt::PulseServer& rx = **rx_server;
  qt::PulseServer& tx = second ? *second : rx;
  qt::CapturedLog log("quorbel_lib::audio=info,warn", 16384);
  std::unique_ptr<audio::ReceiverHub> hub;
  std::string receiver_id;
  std::string error;
  audio::AudioSender sender(audio::pulse_capture_devices(), 1.0f);
  if (auto failed = start_stream(**lab, tx, rx, hub, receiver_id, sender)) return fail(*failed);
  const auto deadline = Clock::now() + 15s;
  while (hub->inbound_count() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (hub->inbound_count() == 0) return fail("the stream never reached the receiver");
  std::this_thread::sleep_for(2s);  // the playback stream is open, start-up is over

  // What the sound server granted the streams under test (buffer and device latency).
  for (qt::PulseServer* server : {&tx, &rx}) {
    for (const char* kind : {"source-outputs", "sink-inputs"}) {
      if (auto listed = server->pactl({"list", kind})) {
        std::istringstream lines(*listed);
        for (std::string line; std::getline(lines, line);) {
          if (line.find("Latency") != std::string::npos || line.find("media.name") != std::string::npos) {
            std::fprintf(stderr, "%s %s:%s\n", server == &tx ? "tx" : "rx", kind, line.c_str());
          }
        }
      }
    }
    if (daemons == 1) break;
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
  auto streamed = clicker(tx.address(), "src", 0, 0);
  auto direct = clicker(rx.address(), "dst", 1, PERIOD / 2);
  if (streamed->failure) return fail("player: " + *streamed->failure);
  if (direct->failure) return fail("player: " + *direct->failure);
  auto measuring = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ClientThread> probe;
  if (probe_capture) {
    probe = capture_probe(tx.address(), "src.monitor", measuring);
    if (probe->failure) return fail("capture probe: " + *probe->failure);
  }
  std::this_thread::sleep_for(1s);
  const auto before = quorbel::testing::receiver_stats(log.matching("last 5 s"));
  const std::size_t growths_before = log.count("underran; playback queue now");
  const std::uint64_t underruns_before = hub->playback_underruns_for(receiver_id);
  const double tx0 = cpu_of(sender_tids);
  const double rx0 = cpu_of(receiver_tids);
  const auto t0 = Clock::now();
  measuring->store(true);
  struct Sample {
    double at;
    std::uint32_t jitter_ms;
    std::uint32_t queue_ms;
    double arrival_peak_ms;  // what the buffer's two delay trackers hold above their floors
    double playout_peak_ms;
  };
  // The stream's jitter buffer, read for what drives its target.
  auto peaks = [&] {
    std::pair<double, double> out{std::nan(""), std::nan("")};
    auto sessions = hub->sessions()->lock();
    if (!sessions || (*sessions)->empty()) return out;
    auto jitter = (*sessions)->begin()->second.jitter->lock();
    if (!jitter) return out;
    out = {(*jitter)->arrival().peak_ms, (*jitter)->playout().peak_ms};
    return out;
  };
  std::vector<Sample> samples;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      const auto [arrival, playout] = peaks();
      samples.push_back({std::chrono::duration<double>(Clock::now() - t0).count(), hub->jitter_ms_for(receiver_id),
                         hub->playback_queue_ms_for(receiver_id), arrival, playout});
      std::this_thread::sleep_for(100ms);
    }
  });
  auto found = record_onsets(rx.address(), "dst.monitor", seconds, error);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double tx1 = cpu_of(sender_tids);
  const double rx1 = cpu_of(receiver_tids);
  sampling.store(false);
  sampler.join();
  measuring->store(false);
  for (int tid : sender_tids) std::fprintf(stderr, "sender thread %d: %.3f s CPU\n", tid, thread_cpu_seconds(tid));
  for (int tid : receiver_tids) std::fprintf(stderr, "receiver thread %d: %.3f s CPU\n", tid, thread_cpu_seconds(tid));
  // The queue and the jitter target over time, one line a second.
  for (std::size_t i = 0; i < samples.size(); i += 10) {
    std::fprintf(stderr, "t=%5.1f s: playback queue %u ms, jitter target %u ms (arrival peak %.1f ms, playout peak %.1f ms)\n",
                 samples[i].at, samples[i].queue_ms, samples[i].jitter_ms, samples[i].arrival_peak_ms,
                 samples[i].playout_peak_ms);
  }
  for (const auto& line : log.matching("underran")) std::fprintf(stderr, "%s\n", line.c_str());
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
  const auto calibration = delays_ms(in_span(direct->notes()), found->right, calibration_missed);
  const auto raw = delays_ms(in_span(streamed->notes()), found->left, missed);
  const double offset = quantile(calibration, 0.5);
  std::vector<double> latency;
  for (double d : raw) latency.push_back(d - offset);
  // Delay of the first and last quarter of the clicks: a delay that creeps shows here.
  const std::size_t quarter = latency.size() / 4;
  const double early = quarter > 0 ? quantile(std::vector<double>(latency.begin(), latency.begin() + static_cast<std::ptrdiff_t>(quarter)), 0.5) : std::nan("");
  const double late_q = quarter > 0 ? quantile(std::vector<double>(latency.end() - static_cast<std::ptrdiff_t>(quarter), latency.end()), 0.5) : std::nan("");

  std::this_thread::sleep_for(5500ms);  // the statistics line that covers the end
  auto after = quorbel::testing::receiver_stats(log.matching("last 5 s"));
  const std::uint64_t lost = after.lost - before.lost;
  const std::uint64_t stalled = after.stalled - before.stalled;
  const std::uint64_t late = after.late - before.late;
  const std::size_t growths = log.count("underran; playback queue now") - growths_before;
  const std::uint64_t underruns = hub->playback_underruns_for(receiver_id) - underruns_before;
  auto range = [&](auto field) {
    std::pair<double, double> out{0.0, 0.0};
    if (samples.empty()) return out;
    out = {field(samples.front()), field(samples.front())};
    for (const auto& sample : samples) {
      out.first = std::min(out.first, field(sample));
      out.second = std::max(out.second, field(sample));
    }
    return out;
  };
  const auto jitter_range = range([](const Sample& x) { return static_cast<double>(x.jitter_ms); });
  const auto queue_range = range([](const Sample& x) { return static_cast<double>(x.queue_ms); });
  const double queue_end = samples.empty() ? 0.0 : samples.back().queue_ms;
  std::vector<double> jitter_values;
  std::vector<double> arrival_peaks;
  std::vector<double> playout_peaks;
  for (const auto& sample : samples) {
    jitter_values.push_back(sample.jitter_ms);
    if (!std::isnan(sample.arrival_peak_ms)) arrival_peaks.push_back(sample.arrival_peak_ms);
    if (!std::isnan(sample.playout_peak_ms)) playout_peaks.push_back(sample.playout_peak_ms);
  }
  std::vector<double> gaps = probe ? probe->notes() : std::vector<double>{};
  const double back_to_back =
      gaps.empty() ? std::nan("")
                   : static_cast<double>(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 2.0; })) /
                         static_cast<double>(gaps.size());
  // Desktop scheduling is asked for, not promised: say what the servers' device threads got.
  const bool real_time = rx.real_time() && tx.real_time();
  (void)sender.stop();
  hub.reset();

  char line[4096];
  std::snprintf(
      line, sizeof line,
      "{\"seconds\": %.1f, \"clicks\": %zu, \"clicks_missed\": %zu, \"latency_ms_p50\": %.1f, \"latency_ms_p95\": %.1f, "
      "\"latency_ms_min\": %.1f, \"latency_ms_max\": %.1f, \"calibration_ms_p50\": %.1f, \"calibration_ms_p95\": %.1f, "
      "\"dropouts\": %llu, \"packets_lost\": %llu, \"packets_late\": %llu, \"frames_stalled\": %llu, "
      "\"jitter_target_ms_min\": %.0f, \"jitter_target_ms_max\": %.0f, "
      "\"sender_cpu_ms_per_s\": %.2f, \"receiver_cpu_ms_per_s\": %.2f, \"cpu_clock\": \"per-thread\", "
      "\"daemons\": %d, \"jitter_target_ms_p50\": %.0f, \"playback_queue_ms_min\": %.0f, \"playback_queue_ms_max\": %.0f, "
      "\"playback_queue_ms_end\": %.0f, \"playback_underruns\": %llu, \"playback_queue_growths\": %zu, \"latency_ms_first_quarter_p50\": %.1f, "
      "\"latency_ms_last_quarter_p50\": %.1f, \"capture_reads\": %zu, \"capture_read_gap_ms_p50\": %.2f, "
      "\"capture_read_gap_ms_p95\": %.2f, \"capture_read_gap_ms_max\": %.2f, \"capture_reads_back_to_back\": %.3f, "
      "\"arrival_peak_ms_p50\": %.1f, \"arrival_peak_ms_max\": %.1f, \"playout_peak_ms_p50\": %.1f, "
      "\"playout_peak_ms_max\": %.1f, \"servers\": \"%s\", \"servers_real_time\": %s}",
      wall, raw.size(), missed, quantile(latency, 0.5), quantile(latency, 0.95), quantile(latency, 0.0),
      quantile(latency, 1.0), offset, quantile(calibration, 0.95),
      static_cast<unsigned long long>(lost + stalled + missed), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(late), static_cast<unsigned long long>(stalled), jitter_range.first,
      jitter_range.second, 1000.0 * (tx1 - tx0) / wall, 1000.0 * (rx1 - rx0) / wall, daemons,
      quantile(jitter_values, 0.5), queue_range.first, queue_range.second, queue_end, static_cast<unsigned long long>(underruns), growths, early, late_q,
      gaps.size(), quantile(gaps, 0.5), quantile(gaps, 0.95), quantile(gaps, 1.0), back_to_back,
      quantile(arrival_peaks, 0.5), quantile(arrival_peaks, 1.0), quantile(playout_peaks, 0.5),
      quantile(playout_peaks, 1.0), plain_servers ? "plain" : "desktop", real_time ? "true" : "false");
  // A figure with nothing to measure (no capture probe, no clicks) is null, not "nan".
  std::string json = line;
  for (const char* none : {": -nan", ": nan"}) {
    for (auto at = json.find(none); at != std::string::npos; at = json.find(none, at)) json.replace(at, std::strlen(none), ": null");
  }
  std::printf("%s\n", json.c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------
// Sink to sink between two sound servers (the default).
//
// Each device has its network namespace and its own plain sound server (normal priority,
// as a user's daemon runs), a null sink at 48 kHz float32 stereo in each: "src" on the
// sending side, whose monitor the sender captures, "dst" on the receiving side, which the
// receiver plays into. A 1 kHz tone at 0.25 with 1 ms clicks at 0.9 every 400 to 600 ms is
// played into src; src.monitor and dst.monitor are recorded in 5 ms fragments, every read
// stamped with CLOCK_MONOTONIC. Each recording's frame clock is fitted to its stamps, and a
// click's delay is its nominal time in dst less its nominal time in src: both ends are
// seen the same way, so whatever a monitor recording adds cancels out.
//
// Beside the total, a budget per stage, each read from the thing itself while the run
// goes on: what the sending server holds for the capture stream (and the fragment the
// sender asks for), the block, the one-way time of a probe datagram on the same link,
// the jitter buffer's target and actual depth, the playback queue asked for and what the
// receiving server holds for it, and that server's sink latency.
//
// --sender-clock-ppm P runs the sending server on a clock P ppm off the machine's
// (libfaketime's rate, preloaded into that daemon only): its null sink then renders P ppm
// faster (or slower, for P < 0) than the receiving one, as two machines' clocks do.
//
// The program's audio threads ask for real-time scheduling, which a user's session grants
// only where the user may have it (RLIMIT_RTPRIO, a real-time group). The benchmark runs as
// root, which is always granted it, so by default it first gives up the right for the
// whole process (CAP_SYS_NICE, RLIMIT_RTPRIO 0) and measures what a user without it gets;
// --real-time keeps it.
//
// --course prints, once a second, the jitter buffer's depth and drift ratio, the receiving
// server's queue, what the sending server holds for the capture, and the underruns,
// concealed frames and rebuffers so far, to standard error.
//
// Dropouts are heard, not counted inside: the tone's period is a whole number of frames,
// so a gap, a cut or a repeat in dst.monitor shows as a frame unlike the one a period
// before it (away from the clicks). The same count is taken of src.monitor, where the
// stream under test plays no part: a dropout there is the rig's own.
//
// The share of the window's time that the host took from the cores this runs on, for
// others (the steal time of /proc/stat), is printed too: on a virtual machine those cores
// stall now and then while the load average reads nothing, and the stalls show as late
// packets, late pops and an output running dry.
//
// CPU, in s of CPU per s of the window: utime + stime of both servers' processes from
// /proc, and the CPU clocks of the program's threads (the sender's are those in device
// 0's namespace, the receiver's those in device 1's).
//
// --anchor-rtp carries the same stream with the sound server's own RTP modules instead of
// the program: module-rtp-send on src.monitor of the sending server, to a multicast group
// on the lab's link (nothing leaves the lab's namespaces), and module-rtp-recv with
// latency_msec=50 into dst on the receiving one; the delay, the dropouts and both servers'
// CPU are measured as for the program. --with-anchor runs both, each on two servers of its
// own in a lab of its own, and measures them in one window at the same time (the anchor in
// a second process of this benchmark, started first; the window begins once rtp-recv has
// settled and the program has started); it prints a third line that compares them. CPU time
// per second moves with how busy the machine's host is from one minute to the next, so only
// figures taken at the same time compare; --one-after-the-other runs the program first and
// the anchor after it on fresh servers, as before. --anchor-cpus LIST keeps the anchor's
// process and servers to other cores than the program's, so that neither rig's threads wait
// for the other's (--cpus LIST keeps a process to LIST). rtp-recv adjusts its buffer
// slowly and, until it has settled, drops out and reads other delays: the anchor is
// measured only once the receiving server's log says that rtp-recv's write index lies
// within 5 % of where it aims, three times in a row (about 90 s after it is loaded; at most
// --anchor-settle-limit S, 300 by default, after which it is measured all the same); how
// long that took is printed ("anchor: rtp-recv settled after ...", anchor_settled_after_s).
// The debug log that says so is turned off before the measured window.
//
//   audio_latency [seconds] [--settle S] [--sender-clock-ppm P] [--real-time] [--course]
//                 [--anchor-rtp | --with-anchor [--one-after-the-other | --anchor-cpus LIST]]
//                 [--anchor-settle-limit S] [--cpus LIST]
//   audio_latency --calibrated ...   the former, single-process method
namespace {

// Gives up real-time scheduling for this thread and every one started after it: why not,
// when it could not be given up.
std::optional<std::string> give_up_real_time() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_RTPRIO, &none) != 0) return std::string("setrlimit: ") + std::strerror(errno);
  // Dropped from the bounding set too, so that no program started later regains it.
  if (::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 && errno != EINVAL) {
    return std::string("PR_CAPBSET_DROP: ") + std::strerror(errno);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return std::string("capget: ") + std::strerror(errno);
  const auto bit = static_cast<std::uint32_t>(1u << (CAP_SYS_NICE % 32));
  auto& word = data[CAP_SYS_NICE / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  if (::syscall(SYS_capset, &header, data) != 0) return std::string("capset: ") + std::strerror(errno);
  return std::nullopt;
}

constexpr std::size_t FRAGMENT = 240;  // 5 ms
constexpr std::uint64_t CLICK_FRAMES = 48;
constexpr float TONE_LEVEL = 0.25f;
constexpr float CLICK_LEVEL = 0.9f;
constexpr float CLICK_THRESHOLD = 0.6f;
constexpr std::uint64_t QUIET_BEFORE_CLICK = RATE / 5;  // clicks are at least 400 ms apart
constexpr double ECHO_TOLERANCE = 0.010;
constexpr const char* FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Plays the tone and the clicks into a sink, 10 ms per write, until destroyed.
class TonePlayer {
 public:
  TonePlayer(const std::string& server, const std::string& sink) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, 2};
    const pa_buffer_attr attr = attributes(4 * BLOCK_BYTES, 0);
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "quorbel-bench", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr,
                            &attr, &error);
    if (stream_ == nullptr) {
      failure = pa_strerror(error);
      return;
    }
    thread_ = std::thread([this] {
      std::vector<float> block(BLOCK * 2);
      std::uint64_t frame = 0;
      std::uint64_t next_click = RATE / 2;
      std::uint32_t random = 12345;
      while (!stop_.load()) {
        for (std::size_t i = 0; i < BLOCK; ++i, ++frame) {
          if (frame >= next_click + CLICK_FRAMES) {
            random = random * 1664525u + 1013904223u;
            next_click += RATE * 4 / 10 + (random >> 8) % (RATE / 5);  // 400 to 600 ms
          }
          const bool click = frame >= next_click;
          const float v =
              click ? CLICK_LEVEL
                    : TONE_LEVEL * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                               static_cast<double>(frame % RATE) / RATE));
          block[2 * i] = v;
          block[2 * i + 1] = v;
        }
        int err = 0;
        if (pa_simple_write(stream_, block.data(), block.size() * sizeof(float), &err) < 0) return;
      }
    });
  }
  ~TonePlayer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (stream_ != nullptr) pa_simple_free(stream_);
  }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  std::optional<std::string> failure;

 private:
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A monitor recorded in 5 ms fragments on a thread of its own: every read's end frame and
// the time it returned, the frame of every click onset, and where the tone broke.
//
// The tone's period is 48 frames exactly, so away from the clicks every frame equals the
// one a period before it to within what the codec and a drift resampler change (well under
// GLITCH_STEP); a gap of silence, a cut or a repeated piece breaks that. Each run of broken
// frames is noted once, at its first frame; breaks within GLITCH_NEAR_CLICK of a click are
// the click's own edges (and the codec's ringing around them) and are left out later.
constexpr float GLITCH_STEP = 0.1f;
constexpr std::uint64_t TONE_PERIOD = RATE / 1000;
constexpr std::uint64_t GLITCH_RUN = RATE / 100;         // breaks closer than 10 ms are one run
constexpr std::uint64_t GLITCH_NEAR_CLICK = RATE / 66;   // 15 ms either side of an onset
constexpr double DROPOUT_MERGE_S = 0.1;                   // runs closer than 100 ms are one dropout

struct Recording {
  std::vector<std::pair<std::uint64_t, double>> reads;
  std::vector<std::uint64_t> clicks;
  std::vector<std::uint64_t> breaks;
  std::string failure;
};

class MonitorRecorder {
 public:
  // Records until `seconds` from now, or until the end that end_at sets.
  MonitorRecorder(const std::string& server, const std::string& source, double seconds)
      : end_(monotonic_now() + seconds) {
    thread_ = std::thread([this, server, source] {
      pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, 2};
      const pa_buffer_attr attr = attributes(0, FRAGMENT * 2 * sizeof(float));
      int error = 0;
      pa_simple* stream = pa_simple_new(server.c_str(), "quorbel-bench", PA_STREAM_RECORD, source.c_str(), "monitor",
                                        &spec, nullptr, &attr, &error);
      if (stream == nullptr) {
        recording_.failure = pa_strerror(error);
        return;
      }
      std::vector<float> fragment(FRAGMENT * 2);
      std::vector<float> period(TONE_PERIOD, 0.0f);  // the last period of the left channel
      std::uint64_t frame = 0;
      std::uint64_t quiet = 0;
      std::optional<std::uint64_t> last_break;
      while (monotonic_now() < end_.load()) {
        if (pa_simple_read(stream, fragment.data(), fragment.size() * sizeof(float), &error) < 0) {
          recording_.failure = pa_strerror(error);
          break;
        }
        const double at = monotonic_now();
        for (std::size_t i = 0; i < FRAGMENT; ++i) {
          const float v = fragment[2 * i];
          if (std::fabs(v) > CLICK_THRESHOLD) {
            if (quiet >= QUIET_BEFORE_CLICK) recording_.clicks.push_back(frame + i);
            quiet = 0;
          } else {
            ++quiet;
          }
          float& before = period[(frame + i) % TONE_PERIOD];
          if (frame + i >= TONE_PERIOD && std::fabs(v - before) > GLITCH_STEP) {
            if (!last_break || frame + i - *last_break > GLITCH_RUN) recording_.breaks.push_back(frame + i);
            last_break = frame + i;
          }
          before = v;
        }
        frame += FRAGMENT;
        recording_.reads.emplace_back(frame, at);
      }
      pa_simple_free(stream);
    });
  }
  ~MonitorRecorder() {
    end_at(0.0);
    if (thread_.joinable()) thread_.join();
  }
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;
  // Ends the recording at this time (seconds of CLOCK_MONOTONIC).
  void end_at(double at) { end_.store(at); }
  Recording finish() {
    if (thread_.joinable()) thread_.join();
    return std::move(recording_);
  }

 private:
  std::atomic<double> end_;
  Recording recording_;
  std::thread thread_;
};

// A recording's frame clock: the least-squares line through (frame, time) of its reads
// from `from` on (seconds of CLOCK_MONOTONIC).
struct FrameClock {
  double at0 = 0.0;
  double per_frame = 1.0 / RATE;
  double at(std::uint64_t frame) const { return at0 + per_frame * static_cast<double>(frame); }
  double ppm() const { return (1.0 / (per_frame * RATE) - 1.0) * 1e6; }
};

FrameClock fit_clock(const Recording& r, double from) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double x0 = r.reads.empty() ? 0.0 : static_cast<double>(r.reads.front().first);
  for (const auto& [frame, at] : r.reads) {
    if (at < from) continue;
    const double x = static_cast<double>(frame) - x0;
    n += 1;
    sx += x;
    sy += at;
    sxx += x * x;
    sxy += x * at;
  }
  FrameClock out;
  if (n < 2) return out;
  out.per_frame = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  out.at0 = (sy - out.per_frame * sx) / n - out.per_frame * x0;
  return out;
}

// Slope of y over x (least squares).
double slope(const std::vector<std::pair<double, double>>& points) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return n < 2 ? std::nan("") : (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return std::nan("");
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// Dropouts heard in a recording between two times: its breaks of the tone away from the
// clicks, those less than DROPOUT_MERGE_S apart counted once; the time of each.
std::vector<double> dropouts(const Recording& r, const FrameClock& clock, double from, double to) {
  std::vector<double> out;
  std::optional<double> last;
  for (std::uint64_t at : r.breaks) {
    const auto click = std::lower_bound(r.clicks.begin(), r.clicks.end(), at > GLITCH_NEAR_CLICK ? at - GLITCH_NEAR_CLICK : 0);
    if (click != r.clicks.end() && *click <= at + GLITCH_NEAR_CLICK) continue;
    const double t = clock.at(at);
    if (t < from || t > to) continue;
    if (!last || t - *last > DROPOUT_MERGE_S) out.push_back(t);
    last = t;
  }
  return out;
}

// How many of the dropouts heard in dst were already in src: a break in src heard again
// about one delay later (within DROPOUT_MERGE_S).
std::size_t carried_over(const std::vector<double>& dst, const std::vector<double>& src, double delay_s) {
  return static_cast<std::size_t>(std::count_if(dst.begin(), dst.end(), [&](double t) {
    return std::any_of(src.begin(), src.end(), [&](double s) { return std::fabs(t - s - delay_s) < DROPOUT_MERGE_S; });
  }));
}

// CPU time (user and system) that a process has used, in s, from /proc; NaN when it is gone.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return std::nan("");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The network namespace a thread of this process is in ("net:[inode]").
std::string thread_netns(int tid) {
  char target[128] = {};
  const std::string link = "/proc/self/task/" + std::to_string(tid) + "/ns/net";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The value in usec after `label` in the block of `pactl list` output that contains
// `marker` (a stream's media name or a device's name).
std::optional<double> pactl_usec(const std::string& listing, const std::string& marker, const std::string& label) {
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find("\n\n", start);
    if (end == std::string::npos) end = listing.size();
    const std::string block = listing.substr(start, end - start);
    start = end + 2;
    if (block.find(marker) == std::string::npos) continue;
    const auto at = block.find("\t" + label + ": ");
    if (at == std::string::npos) return std::nullopt;
    return std::atof(block.c_str() + at + label.size() + 3);
  }
  return std::nullopt;
}

// One-way times of small datagrams sent every 20 ms from device 0 to device 1 on the lab's
// link, in ms: what the audio datagrams meet between send and receipt.
class LinkProbe {
 public:
  explicit LinkProbe(qt::NetnsLab& lab) {
    const std::string to = lab.ip(1);
    receiver_ = lab.spawn_in(1, [this] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(PORT);
      timeval timeout{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        bound_.store(true);
        while (!stop_.load()) {
          double sent = 0;
          if (::recv(fd, &sent, sizeof sent, 0) == static_cast<ssize_t>(sizeof sent)) {
            const double ms = (monotonic_now() - sent) * 1000.0;
            std::lock_guard lock(mutex_);
            if (measuring_) one_way_ms_.push_back(ms);
          }
        }
      }
      bound_.store(true);
      ::close(fd);
    });
    while (!bound_.load()) std::this_thread::sleep_for(1ms);
    sender_ = lab.spawn_in(0, [this, to] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(PORT);
      ::inet_pton(AF_INET, to.c_str(), &addr.sin_addr);
      while (!stop_.load()) {
        const double now = monotonic_now();
        ::sendto(fd, &now, sizeof now, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        std::this_thread::sleep_for(20ms);
      }
      ::close(fd);
    });
  }
  ~LinkProbe() {
    stop_.store(true);
    sender_.join();
    receiver_.join();
  }
  LinkProbe(const LinkProbe&) = delete;
  LinkProbe& operator=(const LinkProbe&) = delete;
  void measure(bool on) {
    std::lock_guard lock(mutex_);
    measuring_ = on;
  }
  std::vector<double> one_way_ms() {
    std::lock_guard lock(mutex_);
    return one_way_ms_;
  }

 private:
  static constexpr std::uint16_t PORT = 45990;
  std::atomic<bool> stop_{false};
  std::atomic<bool> bound_{false};
  std::mutex mutex_;
  bool measuring_ = false;
  std::vector<double> one_way_ms_;
  std::thread receiver_;
  std::thread sender_;
};

// A plain server started from a thread inside a device's namespace, so the daemon lives
// there; with a clock rate other than 1, under libfaketime at that rate. The thread stays
// until the object goes: the daemon is bound to die with the thread that started it.
class HostedServer {
 public:
  HostedServer(qt::NetnsLab& lab, int device, double rate,
               qt::PulseServer::Logging logging = qt::PulseServer::Logging::Default) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = lab.spawn_in(device, [this, rate, logging, &ready] {
      if (rate != 1.0) {
        char speed[64];
        std::snprintf(speed, sizeof speed, "+0 x%.9f", rate);
        ::setenv("LD_PRELOAD", FAKETIME_LIBRARY, 1);
        ::setenv("FAKETIME", speed, 1);
      }
      auto server = qt::PulseServer::start(qt::PulseServer::Scheduling::Plain, logging);
      ::unsetenv("LD_PRELOAD");
      ::unsetenv("FAKETIME");
      if (server) {
        server_ = std::move(*server);
      } else {
        failure = server.error();
      }
      ready.set_value();
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return leaving_; });
      server_.reset();
    });
    started.wait();
  }
  ~HostedServer() {
    {
      std::lock_guard lock(mutex_);
      leaving_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  HostedServer(const HostedServer&) = delete;
  HostedServer& operator=(const HostedServer&) = delete;
  qt::PulseServer& operator*() { return *server_; }
  std::optional<std::string> failure;

 private:
  std::unique_ptr<qt::PulseServer> server_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool leaving_ = false;
  std::thread thread_;
};

}  // namespace

// Time the hypervisor gave to others, summed over the cores this process may run on, in
// jiffies, with all the time those cores counted: a virtual machine's cores stall while
// the host runs something else, which no load average here shows.
struct StealClock {
  double steal = 0.0;
  double total = 0.0;
};

StealClock steal_clock() {
  StealClock out;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    int cpu = -1;
    double f[8] = {};
    if (std::sscanf(line.c_str(), "cpu%d %lf %lf %lf %lf %lf %lf %lf %lf", &cpu, &f[0], &f[1], &f[2], &f[3], &f[4],
                    &f[5], &f[6], &f[7]) != 9 ||
        cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
      continue;
    }
    out.steal += f[7];
    for (double v : f) out.total += v;
  }
  return out;
}

// What one sink-to-sink run measured, for a comparison of the program and the anchor.
struct TwoServerFigures {
  double latency_p50_ms = std::nan("");
  double latency_p95_ms = std::nan("");
  std::size_t dropouts = 0;
  double cpu_total = std::nan("");  // s of CPU per s: the program's two ends and both servers
  double load = std::nan("");
  double steal_percent = std::nan("");  // of the cores' time, taken by the host for others during the window
  double anchor_settled_after_s = std::nan("");  // the anchor: how long rtp-recv took to settle
};

struct TwoServerOptions {
  double seconds = 30.0;
  double settle = 2.0;
  double sender_ppm = 0.0;
  bool real_time = false;
  bool course = false;
  bool anchor = false;  // the sound server's own RTP modules carry the stream instead
  double anchor_settle_limit = 300.0;  // s the anchor is given to settle before it is measured all the same
  // Called once everything has settled, right before the measured window begins: where the
  // program and the anchor run side by side, each waits here for the other.
  std::function<void()> at_window;
};

constexpr std::uint32_t ANCHOR_LATENCY_MS = 50;
constexpr const char* ANCHOR_GROUP = "224.0.0.56";  // inside the lab's namespaces only
constexpr const char* ANCHOR_PORT = "46000";
// rtp-recv moves its rate slowly towards the fill it aims at, and logs (at debug level,
// every few seconds) how far its write index lies from that aim: "Write index deviates by
// X ms, expected Y ms". Until X lies near Y it drops out and reads other delays, so the
// anchor is measured only once this many lines in a row lie within ANCHOR_SETTLED of Y.
constexpr double ANCHOR_SETTLED = 0.05;
constexpr std::size_t ANCHOR_SETTLED_LINES = 3;

struct AnchorDeviation {
  double deviates_ms;
  double expected_ms;
};

// Every "deviates by X ms, expected Y ms" line of a server log, in order.
std::vector<AnchorDeviation> anchor_deviations(const std::string& log) {
  std::vector<AnchorDeviation> out;
  constexpr std::string_view key = "deviates by ";
  for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + key.size())) {
    double x = 0.0;
    double y = 0.0;
    if (std::sscanf(log.c_str() + at + key.size(), "%lf ms, expected %lf ms", &x, &y) == 2) out.push_back({x, y});
  }
  return out;
}

std::string fmt_deviation(const AnchorDeviation& l) {
  char text[96];
  std::snprintf(text, sizeof text, "; the last deviates by %.2f ms, expected %.2f ms", l.deviates_ms, l.expected_ms);
  return text;
}

// Whether the last ANCHOR_SETTLED_LINES lines lie within ANCHOR_SETTLED of what they expect.
bool anchor_settled(const std::vector<AnchorDeviation>& lines) {
  if (lines.size() < ANCHOR_SETTLED_LINES) return false;
  return std::all_of(lines.end() - static_cast<std::ptrdiff_t>(ANCHOR_SETTLED_LINES), lines.end(), [](const auto& l) {
    return l.expected_ms > 0.0 && std::fabs(l.deviates_ms - l.expected_ms) <= ANCHOR_SETTLED * l.expected_ms;
  });
}

static int run_two_servers(const TwoServerOptions& options, TwoServerFigures& figures) {
  const double seconds = options.seconds;
  const double settle = options.settle;
  const double sender_ppm = options.sender_ppm;
  const bool course = options.course;
  const bool anchor = options.anchor;
  if (auto why = qt::PulseServer::missing()) {
    std::printf("{\"skipped\": \"%s\"}\n", why->c_str());
    return 0;
  }
  // What the audio threads will be granted, asked of a throwaway thread.
  bool granted = false;
  std::thread([&] { granted = quorbel::support::request_real_time(quorbel::support::AUDIO_REAL_TIME_PRIORITY).has_value(); }).join();
  if (sender_ppm != 0.0 && ::access(FAKETIME_LIBRARY, R_OK) != 0) {
    std::printf("{\"skipped\": \"libfaketime is not installed (needed for --sender-clock-ppm)\"}\n");
    return 0;
  }
  auto lab = qt::NetnsLab::create(2);
  if (!lab) {
    std::printf("{\"skipped\": \"%s\"}\n", lab.error().c_str());
    return 0;
  }
  // The receiver's server first: the one started last is the process's default, which the
  // sender's capture uses; the receiver plays on its own by address.
  // The anchor's receiving server logs its modules' debug lines until rtp-recv has settled.
  HostedServer rx_server(**lab, 1, 1.0, anchor ? qt::PulseServer::Logging::Debug : qt::PulseServer::Logging::Default);
  if (rx_server.failure) return fail(*rx_server.failure);
  HostedServer tx_server(**lab, 0, 1.0 + sender_ppm / 1e6);
  if (tx_server.failure) return fail(*tx_server.failure);
  qt::PulseServer& rx = *rx_server;
  qt::PulseServer& tx = *tx_server;
  qt::CapturedLog log("quorbel_lib::audio=info,warn", 16384);
  std::unique_ptr<audio::ReceiverHub> hub;
  std::string receiver_id;
  audio::AudioSender sender(audio::pulse_capture_devices(), 1.0f);
  if (auto failed = load_sinks(tx, rx)) return fail(*failed);

  // The player and both recorders run before the stream does, so its start is seen as a
  // desktop sees it: into sinks that are already busy. They record until the window's end
  // is known.
  TonePlayer player(tx.address(), "src");
  if (player.failure) return fail("player: " + *player.failure);
  MonitorRecorder src_recorder(tx.address(), "src.monitor", 3600.0);
  MonitorRecorder dst_recorder(rx.address(), "dst.monitor", 3600.0);
  auto end_recordings = [&](double at) {
    src_recorder.end_at(at);
    dst_recorder.end_at(at);
  };
  const auto deadline = Clock::now() + 15s;
  if (anchor) {
    // The sending server's RTP sender reads src.monitor and sends to a multicast group on
    // the lab's link, with its announcements; the receiving server's RTP receiver joins the
    // stream it hears announced and plays it into dst.
    // The receiver listens first, so that it joins the stream with its first announcement.
    auto received = rx.load_module("module-rtp-recv", {"sink=dst", std::string("sap_address=") + ANCHOR_GROUP,
                                                       "latency_msec=" + std::to_string(ANCHOR_LATENCY_MS)});
    if (!received) return fail("module-rtp-recv: " + received.error());
    auto sent = tx.load_module("module-rtp-send", {"source=src.monitor", std::string("destination_ip=") + ANCHOR_GROUP,
                                                   std::string("port=") + ANCHOR_PORT, "loop=0", "format=s16be",
                                                   "rate=48000", "channels=2"});
    if (!sent) return fail("module-rtp-send: " + sent.error());
    auto playing = [&] {
      auto listed = rx.pactl({"list", "short", "sink-inputs"});
      return listed && listed->find("module-rtp-recv") != std::string::npos;
    };
    while (!playing() && Clock::now() < deadline + 15s) std::this_thread::sleep_for(100ms);
    if (!playing()) {
      end_recordings(0.0);
      return fail("the RTP receiver never played the stream");
    }
    // Measured before rtp-recv has settled, the anchor drops out and reads another delay.
    const double loaded_at = monotonic_now();
    std::vector<AnchorDeviation> lines;
    bool settled = false;
    while (monotonic_now() - loaded_at < options.anchor_settle_limit) {
      lines = anchor_deviations(rx.log_text());
      if ((settled = anchor_settled(lines))) break;
      std::this_thread::sleep_for(500ms);
    }
    figures.anchor_settled_after_s = monotonic_now() - loaded_at;
    if (settled) {
      std::fprintf(stderr, "anchor: rtp-recv settled after %.0f s (%zu lines; the last deviates by %.2f ms, expected %.2f ms)\n",
                   figures.anchor_settled_after_s, lines.size(), lines.back().deviates_ms, lines.back().expected_ms);
    } else {
      std::fprintf(stderr, "anchor: rtp-recv had not settled after %.0f s (%zu lines%s); measured all the same\n",
                   figures.anchor_settled_after_s, lines.size(),
                   lines.empty() ? "" : fmt_deviation(lines.back()).c_str());
    }
    // The measured window is not charged for the debug log.
    if (auto quiet = rx.cli("set-log-level 2"); !quiet) std::fprintf(stderr, "anchor: log level kept: %s\n", quiet.error().c_str());
  } else {
    if (auto failed = start_program(**lab, rx, hub, receiver_id, sender)) {
      end_recordings(0.0);
      return fail(*failed);
    }
    while (hub->inbound_count() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (hub->inbound_count() == 0) {
      end_recordings(0.0);
      return fail("the stream never reached the receiver");
    }
  }
  // The program's threads, told apart by the namespace they run in: the sender's in
  // device 0's, the receiver's in device 1's. Taken before the link probe starts its own
  // there; the servers' processes are read from /proc.
  std::string netns[2];
  for (int device = 0; device < 2; ++device) {
    (*lab)->spawn_in(device, [&netns, device] { netns[device] = thread_netns(static_cast<int>(::syscall(SYS_gettid))); }).join();
  }
  std::vector<int> sender_tids;
  std::vector<int> receiver_tids;
  std::vector<ThreadEntry> program_threads;
  for (const auto& t : threads()) {
    const std::string ns = thread_netns(t.tid);
    if (ns == netns[0]) sender_tids.push_back(t.tid);
    if (ns == netns[1]) receiver_tids.push_back(t.tid);
    if (ns == netns[0] || ns == netns[1]) program_threads.push_back(t);
  }
  std::vector<double> thread_cpu_before;
  LinkProbe probe(**lab);

  // What the stream's jitter buffer does during playout: concealed frames and rebuffers,
  // counted from the first second of the stream on.
  struct Playout {
    std::atomic<std::uint64_t> concealed{0};
    std::atomic<std::uint64_t> rebuffered{0};
    std::atomic<bool> counting{false};
  };
  auto playout = std::make_shared<Playout>();
  auto with_jitter = [&](const std::function<void(audio::JitterBuffer&)>& body) {
    if (!hub) return;
    auto sessions = hub->sessions()->lock();
    if (!sessions || (*sessions)->empty()) return;
    auto jitter = (*sessions)->begin()->second.jitter->lock();
    if (jitter) body(**jitter);
  };
  with_jitter([&](audio::JitterBuffer& jitter) {
    jitter.set_observer([playout](const audio::PlayoutEvent& event) {
      if (!playout->counting.load()) return;
      if (event.kind == audio::PlayoutEvent::Kind::Concealed) playout->concealed.fetch_add(1);
      if (event.kind == audio::PlayoutEvent::Kind::Rebuffered) playout->rebuffered.fetch_add(1);
    });
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(settle, 1.0)));
  if (options.at_window) options.at_window();
  playout->counting.store(true);
  const double window_start = monotonic_now();
  const auto before = qt::receiver_stats(log.matching("last 5 s"));
  auto underruns_now = [&] { return hub ? hub->playback_underruns_for(receiver_id) : 0; };
  const std::uint64_t underruns_before = underruns_now();
  probe.measure(true);
  auto cpu_now = [&] {
    return std::array<double, 4>{cpu_of(sender_tids), cpu_of(receiver_tids), process_cpu_seconds(tx.pid()),
                                 process_cpu_seconds(rx.pid())};
  };
  const std::array<double, 4> cpu_before = cpu_now();
  const StealClock steal_before = steal_clock();
  for (const auto& t : program_threads) thread_cpu_before.push_back(thread_cpu_seconds(t.tid));
  end_recordings(window_start + seconds);

  // Sampled through the run: the jitter buffer every 50 ms, the servers once a second.
  std::vector<double> target_ms, depth_ms, queue_asked_ms, arrival_peak_ms, playout_peak_ms;
  std::vector<double> capture_buffer_ms, capture_source_ms, playback_buffer_ms, playback_sink_ms, dst_latency_ms;
  std::atomic<bool> sampling{true};
  std::atomic<double> drift_ratio{1.0}, drift_reference_ms{-1.0};
  std::thread jitter_sampler([&] {
    while (sampling.load()) {
      with_jitter([&](audio::JitterBuffer& jitter) {
        target_ms.push_back(10.0 * jitter.target_packets());
        depth_ms.push_back(static_cast<double>(jitter.level_frames()) / (RATE / 1000.0));
        arrival_peak_ms.push_back(jitter.arrival().peak_ms);
        playout_peak_ms.push_back(jitter.playout().peak_ms);
        drift_ratio.store(jitter.drift_ratio());
        drift_reference_ms.store(jitter.drift_reference_ms().value_or(-1.0));
      });
      if (hub) queue_asked_ms.push_back(hub->playback_queue_ms_for(receiver_id));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread server_sampler([&] {
    auto note = [](std::vector<double>& into, const std::optional<double>& usec) {
      if (usec) into.push_back(*usec / 1000.0);
    };
    while (sampling.load()) {
      // The anchor's streams are the RTP modules' own.
      const std::string capture = anchor ? "module-rtp-send" : "\"audio-capture\"";
      const std::string playback = anchor ? "module-rtp-recv" : "\"audio-playback\"";
      if (auto listed = tx.pactl({"list", "source-outputs"})) {
        note(capture_buffer_ms, pactl_usec(*listed, capture, "Buffer Latency"));
        note(capture_source_ms, pactl_usec(*listed, capture, "Source Latency"));
      }
      if (auto listed = rx.pactl({"list", "sink-inputs"})) {
        note(playback_buffer_ms, pactl_usec(*listed, playback, "Buffer Latency"));
        note(playback_sink_ms, pactl_usec(*listed, playback, "Sink Latency"));
      }
      if (auto listed = rx.pactl({"list", "sinks"})) note(dst_latency_ms, pactl_usec(*listed, "Name: dst\n", "Latency"));
      if (course) {
        std::fprintf(stderr,
                     "course %6.1f s: jitter %5.1f ms (target %3.0f ms, peaks %4.1f + %4.1f ms; ratio %.5f, held at %.2f ms), "
                     "server queue %5.1f ms, capture held %5.1f ms; so far %llu underruns, %llu concealed, %llu rebuffers\n",
                     monotonic_now() - window_start, depth_ms.empty() ? 0.0 : depth_ms.back(),
                     target_ms.empty() ? 0.0 : target_ms.back(), arrival_peak_ms.empty() ? 0.0 : arrival_peak_ms.back(),
                     playout_peak_ms.empty() ? 0.0 : playout_peak_ms.back(), drift_ratio.load(),
                     drift_reference_ms.load(), playback_buffer_ms.empty() ? 0.0 : playback_buffer_ms.back(),
                     capture_buffer_ms.empty() || capture_source_ms.empty() ? 0.0
                                                                           : capture_buffer_ms.back() + capture_source_ms.back(),
                     static_cast<unsigned long long>(underruns_now() - underruns_before),
                     static_cast<unsigned long long>(playout->concealed.load()),
                     static_cast<unsigned long long>(playout->rebuffered.load()));
      }
      std::this_thread::sleep_for(1s);
    }
  });
  Recording src = src_recorder.finish();
  Recording dst = dst_recorder.finish();
  const double window_end = monotonic_now();
  const std::array<double, 4> cpu_after = cpu_now();
  const StealClock steal_after = steal_clock();
  const double steal_percent = steal_after.total > steal_before.total
                                   ? 100.0 * (steal_after.steal - steal_before.steal) / (steal_after.total - steal_before.total)
                                   : std::nan("");
  for (std::size_t i = 0; i < program_threads.size(); ++i) {
    const double used = thread_cpu_seconds(program_threads[i].tid) - thread_cpu_before[i];
    if (used > 0.0005) {
      std::fprintf(stderr, "thread %d %-15s (%s): %.4f s/s\n", program_threads[i].tid, program_threads[i].name.c_str(),
                   thread_netns(program_threads[i].tid) == netns[0] ? "sender" : "receiver",
                   used / (window_end - window_start));
    }
  }
  sampling.store(false);
  jitter_sampler.join();
  server_sampler.join();
  probe.measure(false);
  if (!src.failure.empty()) return fail("src.monitor: " + src.failure);
  if (!dst.failure.empty()) return fail("dst.monitor: " + dst.failure);
  with_jitter([](audio::JitterBuffer& jitter) { jitter.set_observer(nullptr); });

  // Clocks fitted over the measured window; a click counts when it was heard in src inside
  // the window. Its echo in dst is the click after it, within 2 s, whose intervals to the
  // clicks before and after it come closest to its own (and within ECHO_TOLERANCE, which
  // leaves room for a delay that moves between clicks): the intervals are drawn at random,
  // so a delay longer than the spacing of the clicks is still told apart.
  const FrameClock src_clock = fit_clock(src, window_start);
  const FrameClock dst_clock = fit_clock(dst, window_start);
  std::vector<double> delay_ms;
  std::vector<std::pair<double, double>> delay_over_min;
  std::size_t missed = 0;
  for (std::size_t i = 1; i + 1 < src.clicks.size(); ++i) {
    const double at = src_clock.at(src.clicks[i]);
    const double before = at - src_clock.at(src.clicks[i - 1]);
    const double after = src_clock.at(src.clicks[i + 1]) - at;
    if (at < window_start || at > window_end - 2.0) continue;
    std::optional<double> echo;
    double best = ECHO_TOLERANCE;
    for (std::size_t j = 1; j + 1 < dst.clicks.size(); ++j) {
      const double heard = dst_clock.at(dst.clicks[j]);
      if (heard <= at || heard - at > 2.0) continue;
      const double off = std::max(std::fabs(heard - dst_clock.at(dst.clicks[j - 1]) - before),
                                  std::fabs(dst_clock.at(dst.clicks[j + 1]) - heard - after));
      if (off < best) {
        best = off;
        echo = heard;
      }
    }
    if (!echo) {
      ++missed;
      continue;
    }
    const double ms = (*echo - at) * 1000.0;
    delay_ms.push_back(ms);
    delay_over_min.emplace_back((at - window_start) / 60.0, ms);
  }
  const std::size_t quarter = delay_ms.size() / 4;
  const double first_quarter =
      quarter > 0 ? quantile(std::vector<double>(delay_ms.begin(), delay_ms.begin() + static_cast<std::ptrdiff_t>(quarter)), 0.5)
                  : std::nan("");
  const double last_quarter =
      quarter > 0 ? quantile(std::vector<double>(delay_ms.end() - static_cast<std::ptrdiff_t>(quarter), delay_ms.end()), 0.5)
                  : std::nan("");

  if (!anchor) std::this_thread::sleep_for(5500ms);  // the statistics line that covers the end
  const auto after = qt::receiver_stats(log.matching("last 5 s"));
  const std::uint64_t lost = after.lost - before.lost;
  const std::uint64_t stalled = after.stalled - before.stalled;
  const std::uint64_t underruns = underruns_now() - underruns_before;
  const std::vector<double> dst_breaks = dropouts(dst, dst_clock, window_start, window_end);
  const std::vector<double> src_breaks = dropouts(src, src_clock, window_start - 1.0, window_end);
  const std::size_t heard_dropouts = dst_breaks.size();
  const std::size_t src_dropouts = static_cast<std::size_t>(std::count_if(
      src_breaks.begin(), src_breaks.end(), [&](double t) { return t >= window_start; }));
  const std::size_t from_src = delay_ms.empty() ? 0 : carried_over(dst_breaks, src_breaks, quantile(delay_ms, 0.5) / 1000.0);
  const double wall = window_end - window_start;
  std::array<double, 4> cpu{};
  for (std::size_t i = 0; i < cpu.size(); ++i) cpu[i] = (cpu_after[i] - cpu_before[i]) / wall;
  const double cpu_total = cpu[0] + cpu[1] + cpu[2] + cpu[3];
  const std::vector<double> one_way = probe.one_way_ms();
  (void)sender.stop();
  hub.reset();

  double load[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = std::nan("");
    std::fclose(f);
  }
  const double block_ms = 1000.0 * static_cast<double>(BLOCK) / RATE;
  const double fragment_ms = 1000.0 * static_cast<double>(audio::CAPTURE_FRAGMENT_FRAMES) / RATE;
  const double capture_ms = mean(capture_buffer_ms) + mean(capture_source_ms);
  const double budget_ms = capture_ms + quantile(one_way, 0.5) + mean(depth_ms) + mean(playback_buffer_ms) +
                           mean(playback_sink_ms);
  std::fprintf(stderr,
               "delay p50 %.1f ms (p95 %.1f, %zu clicks, %zu missed); creep %.2f ms/min; load %.1f, stolen %.1f %%\n"
               "  capture      %5.1f ms held for the capture stream (record buffer %.1f + source %.1f); fragment asked %.1f ms\n"
               "  block        %5.1f ms of audio per packet (its last frame waits none, its first the whole block)\n"
               "  send->recv   %5.2f ms one way on the link (p95 %.2f)\n"
               "  jitter       %5.1f ms held on average (min %.1f, max %.1f); target p50 %.0f ms (%.0f to %.0f);\n"
               "               peaks above the floors p50 %.1f ms of arrivals, %.1f ms of pops\n"
               "  playback     %5.1f ms queued on the server (asked %.0f ms)\n"
               "  sink         %5.1f ms sink latency of the stream (dst reports %.1f)\n"
               "  sum of what is held %.1f ms; the block is held in it twice over half its length\n"
               "dropouts heard %zu in dst (%zu of them already in src, which had %zu); CPU %.3f s/s: sender %.3f, receiver %.3f, "
               "sending server %.3f, receiving server %.3f\n",
               quantile(delay_ms, 0.5), quantile(delay_ms, 0.95), delay_ms.size(), missed,
               slope(delay_over_min), load[0], steal_percent, capture_ms, mean(capture_buffer_ms), mean(capture_source_ms), fragment_ms,
               block_ms, quantile(one_way, 0.5), quantile(one_way, 0.95), mean(depth_ms), quantile(depth_ms, 0.0),
               quantile(depth_ms, 1.0), quantile(target_ms, 0.5), quantile(target_ms, 0.0), quantile(target_ms, 1.0),
               quantile(arrival_peak_ms, 0.5), quantile(playout_peak_ms, 0.5), mean(playback_buffer_ms), quantile(queue_asked_ms, 0.5), mean(playback_sink_ms), mean(dst_latency_ms),
               budget_ms, heard_dropouts, from_src, src_dropouts, cpu_total, cpu[0], cpu[1], cpu[2], cpu[3]);
  figures.latency_p50_ms = quantile(delay_ms, 0.5);
  figures.latency_p95_ms = quantile(delay_ms, 0.95);
  figures.dropouts = heard_dropouts;
  figures.cpu_total = cpu_total;
  figures.load = load[0];
  figures.steal_percent = steal_percent;

  char line[4096];
  std::snprintf(
      line, sizeof line,
      "{\"method\": \"two-servers\", \"carrier\": \"%s\", \"seconds\": %.1f, \"clicks\": %zu, \"clicks_missed\": %zu, "
      "\"dropouts\": %zu, \"dropouts_from_src\": %zu, \"src_dropouts\": %zu, \"cpu_s_per_s\": %.4f, \"sender_cpu_s_per_s\": %.4f, "
      "\"receiver_cpu_s_per_s\": %.4f, \"tx_server_cpu_s_per_s\": %.4f, \"rx_server_cpu_s_per_s\": %.4f, "
      "\"latency_ms_p50\": %.1f, \"latency_ms_p95\": %.1f, \"latency_ms_min\": %.1f, \"latency_ms_max\": %.1f, "
      "\"latency_ms_first_quarter_p50\": %.1f, \"latency_ms_last_quarter_p50\": %.1f, \"creep_ms_per_min\": %.2f, "
      "\"src_clock_ppm\": %.1f, \"dst_clock_ppm\": %.1f, \"sender_clock_ppm_asked\": %.1f, "
      "\"packets_lost\": %llu, \"frames_stalled\": %llu, \"frames_concealed\": %llu, \"rebuffers\": %llu, "
      "\"playback_underruns\": %llu, "
      "\"capture_buffer_ms\": %.2f, \"capture_source_ms\": %.2f, \"capture_fragment_ms\": %.1f, \"block_ms\": %.1f, "
      "\"send_to_receipt_ms_p50\": %.3f, \"jitter_depth_ms_mean\": %.1f, \"jitter_depth_ms_min\": %.1f, "
      "\"jitter_target_ms_p50\": %.0f, \"jitter_target_ms_max\": %.0f, \"arrival_peak_ms_p50\": %.1f, "
      "\"playout_peak_ms_p50\": %.1f, \"playback_queue_asked_ms\": %.0f, "
      "\"playback_buffer_ms\": %.2f, \"playback_sink_ms\": %.2f, \"dst_latency_ms\": %.2f, \"held_ms_sum\": %.1f, "
      "\"anchor_settled_after_s\": %.1f, \"quorbel_real_time\": %s, \"loadavg\": [%.2f, %.2f, %.2f], "
      "\"steal_percent\": %.2f}",
      anchor ? "rtp-modules" : "quorbel", wall, delay_ms.size(), missed, heard_dropouts, from_src, src_dropouts, cpu_total,
      cpu[0], cpu[1], cpu[2], cpu[3], quantile(delay_ms, 0.5), quantile(delay_ms, 0.95),
      quantile(delay_ms, 0.0), quantile(delay_ms, 1.0), first_quarter, last_quarter, slope(delay_over_min),
      src_clock.ppm(), dst_clock.ppm(), sender_ppm, static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(stalled), static_cast<unsigned long long>(playout->concealed.load()),
      static_cast<unsigned long long>(playout->rebuffered.load()), static_cast<unsigned long long>(underruns),
      mean(capture_buffer_ms), mean(capture_source_ms), fragment_ms, block_ms, quantile(one_way, 0.5), mean(depth_ms),
      quantile(depth_ms, 0.0), quantile(target_ms, 0.5), quantile(target_ms, 1.0), quantile(arrival_peak_ms, 0.5),
      quantile(playout_peak_ms, 0.5), quantile(queue_asked_ms, 0.5),
      mean(playback_buffer_ms), mean(playback_sink_ms), mean(dst_latency_ms), budget_ms, figures.anchor_settled_after_s,
      granted ? "true" : "false",
      load[0], load[1], load[2], steal_percent);
  std::string json = line;
  for (const char* none : {": -nan", ": nan"}) {
    for (auto at = json.find(none); at != std::string::npos; at = json.find(none, at)) json.replace(at, std::strlen(none), ": null");
  }
  std::printf("%s\n", json.c_str());
  return 0;
}

// A number of one of the benchmark's own JSON lines, or the first of a list; NaN where it
// is null or absent.
double json_number(const nlohmann::json& line, const char* key) {
  const auto at = line.find(key);
  if (at == line.end()) return std::nan("");
  const nlohmann::json& value = at->is_array() && !at->empty() ? at->front() : *at;
  return value.is_number() ? value.get<double>() : std::nan("");
}

void print_comparison(const TwoServerFigures& ours, const TwoServerFigures& rtp, const char* how) {
  std::printf(
      "{\"comparison\": \"quorbel against the RTP modules at %u ms\", \"measured\": \"%s\", \"latency_ms_p50\": [%.1f, %.1f], "
      "\"latency_ms_p95\": [%.1f, %.1f], \"dropouts\": [%zu, %zu], \"cpu_s_per_s\": [%.4f, %.4f], "
      "\"cpu_ratio\": %.3f, \"anchor_settled_after_s\": %.1f, \"loadavg\": [%.2f, %.2f], \"steal_percent\": [%.2f, %.2f]}\n",
      ANCHOR_LATENCY_MS, how, ours.latency_p50_ms, rtp.latency_p50_ms, ours.latency_p95_ms, rtp.latency_p95_ms,
      ours.dropouts, rtp.dropouts, ours.cpu_total, rtp.cpu_total, ours.cpu_total / rtp.cpu_total,
      rtp.anchor_settled_after_s, ours.load, rtp.load, ours.steal_percent, rtp.steal_percent);
}

constexpr const char* WINDOW_READY = "{\"window\": \"ready\"}";

// Keeps this process (and every thread and server it starts) to the cores a list such as
// "8-11" or "8,10,12-13" names; why not, when it cannot.
std::optional<std::string> keep_to_cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    int first = -1;
    int last = -1;
    const int n = std::sscanf(item.c_str(), "%d-%d", &first, &last);
    if (n < 1 || first < 0 || (n == 2 && last < first) || (n == 2 ? last : first) >= CPU_SETSIZE) {
      return "not a list of cores: " + list;
    }
    for (int cpu = first; cpu <= (n == 2 ? last : first); ++cpu) CPU_SET(cpu, &set);
  }
  if (CPU_COUNT(&set) == 0) return "not a list of cores: " + list;
  if (::sched_setaffinity(0, sizeof set, &set) != 0) return std::string("sched_setaffinity: ") + std::strerror(errno);
  return std::nullopt;
}

// The program and the anchor measured in one window at the same time, each on its own two
// servers in its own lab: the anchor runs in a second process of this benchmark (its
// servers' environment is per process), started first; once rtp-recv has settled it waits,
// the program is started here, and both windows begin together. CPU time per second moves
// with how busy the machine's host is from minute to minute; windows minutes apart gave the
// anchor's servers 0.096 to 0.191 s/s, so only figures taken side by side compare.
int run_side_by_side(TwoServerOptions options, const std::string& anchor_cpus) {
  char seconds[32], settle[32], ppm[32], limit[32];
  std::snprintf(seconds, sizeof seconds, "%g", options.seconds);
  std::snprintf(settle, sizeof settle, "%g", options.settle);
  std::snprintf(ppm, sizeof ppm, "%g", options.sender_ppm);
  std::snprintf(limit, sizeof limit, "%g", options.anchor_settle_limit);
  std::vector<std::string> argv = {"/proc/self/exe", seconds, "--settle", settle, "--sender-clock-ppm", ppm,
                                   "--anchor-settle-limit", limit, "--anchor-rtp", "--window-on-stdin"};
  if (options.real_time) argv.push_back("--real-time");
  if (!anchor_cpus.empty()) {
    argv.push_back("--cpus");
    argv.push_back(anchor_cpus);
  }
  auto child = qt::Subprocess::start(argv, true);
  if (!child) return fail("cannot start the anchor's process: " + child.error());
  const auto ready_by = Clock::now() + std::chrono::duration<double>(options.anchor_settle_limit + 120.0);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ready_by - Clock::now());
    auto line = left.count() > 0 ? child->read_line(left) : std::nullopt;
    if (!line) return fail("the anchor's process never got ready for its window");
    if (*line == WINDOW_READY) break;
    std::printf("%s\n", line->c_str());  // a skip, passed on as it is
    if (line->starts_with("{\"skipped\"")) return 0;
  }
  options.anchor = false;
  options.at_window = [&] { (void)child->write_line("go"); };
  TwoServerFigures ours;
  if (int rc = run_two_servers(options, ours); rc != 0) return rc;
  std::optional<std::string> line;
  do {
    line = child->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(options.seconds + 120.0)));
  } while (line && !line->starts_with("{\"method\""));
  if (!line) return fail("the anchor's process ended without its figures");
  std::printf("%s\n", line->c_str());
  const auto read = nlohmann::json::parse(*line, nullptr, false);
  if (read.is_discarded() || !read.is_object()) return fail("the anchor's figures are not JSON: " + *line);
  TwoServerFigures rtp;
  rtp.latency_p50_ms = json_number(read, "latency_ms_p50");
  rtp.latency_p95_ms = json_number(read, "latency_ms_p95");
  rtp.dropouts = read.value("dropouts", std::size_t{0});
  rtp.cpu_total = json_number(read, "cpu_s_per_s");
  rtp.load = json_number(read, "loadavg");
  rtp.steal_percent = json_number(read, "steal_percent");
  rtp.anchor_settled_after_s = json_number(read, "anchor_settled_after_s");
  (void)child->wait(std::chrono::seconds(30));
  print_comparison(ours, rtp, "side by side");
  return 0;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--calibrated") return run_calibrated(argc, argv);
  }
  TwoServerOptions options;
  bool both = false;
  bool one_after_the_other = false;
  std::string anchor_cpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--real-time") {
      options.real_time = true;
    } else if (arg == "--course") {
      options.course = true;
    } else if (arg == "--anchor-rtp") {
      options.anchor = true;
    } else if (arg == "--with-anchor") {
      both = true;
    } else if (arg == "--one-after-the-other") {
      one_after_the_other = true;
    } else if (arg == "--window-on-stdin") {
      // The anchor's side of a side-by-side run: ready, then the window once told to go.
      options.at_window = [] {
        std::printf("%s\n", WINDOW_READY);
        std::fflush(stdout);
        char go[16];
        (void)std::fgets(go, sizeof go, stdin);
      };
    } else if (arg == "--anchor-cpus" && i + 1 < argc) {
      anchor_cpus = argv[++i];
    } else if (arg == "--cpus" && i + 1 < argc) {
      if (auto why = keep_to_cpus(argv[++i])) return fail(*why);
    } else if (arg == "--anchor-settle-limit" && i + 1 < argc) {
      options.anchor_settle_limit = std::atof(argv[++i]);
    } else if (arg == "--settle" && i + 1 < argc) {
      options.settle = std::atof(argv[++i]);
    } else if (arg == "--sender-clock-ppm" && i + 1 < argc) {
      options.sender_ppm = std::atof(argv[++i]);
    } else {
      options.seconds = std::atof(argv[i]);
    }
  }
  if (!options.real_time) {
    if (auto why = give_up_real_time()) return fail("could not give up real-time scheduling: " + *why);
  }
  if (both && !one_after_the_other) return run_side_by_side(options, anchor_cpus);
  TwoServerFigures ours;
  if (int rc = run_two_servers(options, ours); rc != 0 || !both) return rc;
  // The anchor right after, on fresh servers in a fresh lab.
  options.anchor = true;
  TwoServerFigures rtp;
  if (int rc = run_two_servers(options, rtp); rc != 0) return rc;
  print_comparison(ours, rtp, "one after the other");
  return 0;
}
