// Replays seeded packet traces (delay spread, spikes, loss, bursts, reordering, duplicates,
// clock skew) through the real JitterBuffer on a virtual clock: arrivals at their trace
// times, one pop per 10 ms of playout clock. Prints one JSON object per scenario.
//
//   jitter_sim [--json] [--seconds N] [--scenario NAME] [--check]
//
// --check exits with status 1 when a scenario's buffer level keeps growing, a buffer stays
// silent with audio stored, nothing plays at all, or the clean scenario's latency passes
// the 500 ms ceiling.

#include "audio/signal/jitter.hpp"
#include "support/clock.hpp"
#include "support/text/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio = quorbel::audio;
namespace support = quorbel::support;
namespace json = quorbel::support::json;

namespace {

// splitmix64: small, seeded, identical on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return uniform() < p; }
  double normal() {
    const double u1 = std::max(uniform(), 1e-300), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  std::uint64_t state_;
};

std::uint64_t seed_of(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

struct Impairment {
  double jitter_sd_ms = 0;     // half-normal extra delay
  bool spikes = false;         // a 200 ms delay spike every 10 s
  double loss = 0;             // Bernoulli loss
  bool burst_loss = false;     // Gilbert-Elliott
  double reorder = 0;          // chance a packet is swapped with the next
  double duplicate = 0;        // chance a packet arrives twice
  double skew_ppm = 0;         // sender clock faster (+) or slower (-)
  bool outage_realign = false;  // 1 s outage every 10 s from 2 s; the output side realigns 50 ms in
};

struct Scenario {
  const char* name;
  Impairment imp;
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"clean", {}},
      {"jitter_5ms", {.jitter_sd_ms = 5}},
      {"jitter_30ms", {.jitter_sd_ms = 30}},
      {"spikes", {.spikes = true}},
      {"loss_2pct", {.loss = 0.02}},
      {"loss_10pct", {.loss = 0.10}},
      {"burst_loss", {.burst_loss = true}},
      {"reorder", {.reorder = 0.05}},
      {"duplicates", {.duplicate = 0.05}},
      {"skew_plus_100ppm", {.skew_ppm = 100}},
      {"skew_minus_100ppm", {.skew_ppm = -100}},
      {"skew_plus_1pct", {.skew_ppm = 10000}},
      {"skew_minus_1pct", {.skew_ppm = -10000}},
      {"outage_realign", {.outage_realign = true}},
  };
  return all;
}

struct Arrival {
  double at_ms;
  std::uint32_t seq;
};

struct Trace {
  std::vector<double> send_ms;
  std::vector<Arrival> arrivals;
  std::vector<double> realign_ms;
  std::size_t lost_true = 0;
};

constexpr double BASE_DELAY_MS = 2.0;
// Gilbert-Elliott: good to bad 1%, bad to good 25% (mean burst of 4), every packet in the
// bad state lost: about 3.8% loss in all.
constexpr double GE_ENTER_BAD = 0.01;
constexpr double GE_LEAVE_BAD = 0.25;

Trace make_trace(const Scenario& s, double seconds) {
  Rng rng(seed_of(s.name));
  const auto& imp = s.imp;
  const auto n = static_cast<std::size_t>(seconds * 100.0);
  const double period = 10.0 / (1.0 + imp.skew_ppm * 1e-6);
  Trace t;
  std::vector<std::optional<double>> arrive(n);
  bool bad = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double send = double(i) * period;
    t.send_ms.push_back(send);
    double delay = BASE_DELAY_MS;
    if (imp.jitter_sd_ms > 0) delay += std::abs(rng.normal()) * imp.jitter_sd_ms;
    if (imp.spikes) {
      // The path stalls for 200 ms every 10 s; what was sent meanwhile arrives in a burst.
      const double into = std::fmod(send, 10000.0) - 5000.0;
      if (into >= 0 && into < 200.0) delay += 200.0 - into;
    }
    bool lost = imp.loss > 0 && rng.chance(imp.loss);
    if (imp.burst_loss) {
      bad = bad ? !rng.chance(GE_LEAVE_BAD) : rng.chance(GE_ENTER_BAD);
      lost = bad;
    }
    if (imp.outage_realign) {
      const double into = std::fmod(send, 10000.0) - 2000.0;
      lost = lost || (into >= 0 && into < 1000.0);
    }
    if (!lost) arrive[i] = send + delay;
  }
  if (imp.outage_realign) {
    for (double at = 2050.0; at < seconds * 1000.0; at += 10000.0) t.realign_ms.push_back(at);
  }
  if (imp.reorder > 0) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (arrive[i] && arrive[i + 1] && rng.chance(imp.reorder)) {
        std::swap(arrive[i], arrive[i + 1]);
        ++i;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!arrive[i]) {
      ++t.lost_true;
      continue;
    }
    t.arrivals.push_back({*arrive[i], static_cast<std::uint32_t>(i)});
    if (imp.duplicate > 0 && rng.chance(imp.duplicate)) {
      t.arrivals.push_back({*arrive[i] + rng.uniform() * 20.0, static_cast<std::uint32_t>(i)});
    }
  }
  std::stable_sort(t.arrivals.begin(), t.arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
  return t;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(std::ceil(p / 100.0 * double(v.size()))) - 1;
  return v[std::min(idx, v.size() - 1)];
}

struct Result {
  json::Json row;
  bool ok = true;
  std::string why;
};

Result run(const Scenario& s, double seconds) {
  const Trace trace = make_trace(s, seconds);
  const auto start = support::Instant{} + std::chrono::hours(1);
  auto clock = std::make_shared<support::ManualClock>(start);
  audio::JitterBuffer jb(clock);
  auto at = [&](double ms) { return start + std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6)); };

  std::uint64_t decoded = 0, concealed = 0, rebuffers = 0, lost = 0, late = 0, stalled = 0, silent_pops = 0;
  // Silent pops although more than the target depth was stored: the buffer had audio to play.
  std::uint64_t silent_with_backlog = 0;
  std::vector<bool> played(trace.send_ms.size(), false);
  std::vector<double> latency;
  double pop_ms = 0;
  std::uint64_t pop_number = 0;
  jb.set_observer([&](const audio::PlayoutEvent& e) {
    switch (e.kind) {
      case audio::PlayoutEvent::Kind::Decoded:
        ++decoded;
        if (e.seq < played.size() && !played[e.seq]) {
          played[e.seq] = true;
          const double plays_at = pop_ms + 10.0 * double(e.frames_ahead / audio::FRAME_SAMPLES);
          latency.push_back(plays_at - trace.send_ms[e.seq]);
        }
        break;
      case audio::PlayoutEvent::Kind::Concealed:
        ++concealed;
        break;
      case audio::PlayoutEvent::Kind::Rebuffered:
        ++rebuffers;
        break;
    }
  });

  // The playout clock ticks every 10 ms from a phase that is not aligned to the sender.
  const double end_ms = trace.send_ms.empty() ? 0 : trace.send_ms.back();
  const std::uint64_t total_pops = static_cast<std::uint64_t>(end_ms / 10.0);
  std::size_t next_arrival = 0, next_realign = 0;
  std::size_t max_level = 0;
  bool started = false;
  // Level against the target over the final quarter: a working drift control holds the mean
  // level below the point where it drains fastest.
  double tail_level_sum = 0, tail_bound_sum = 0;
  std::uint64_t tail_pops = 0;
  for (pop_number = 0; pop_number < total_pops; ++pop_number) {
    pop_ms = 3.7 + 10.0 * double(pop_number);
    while (next_arrival < trace.arrivals.size() && trace.arrivals[next_arrival].at_ms <= pop_ms) {
      const auto& a = trace.arrivals[next_arrival++];
      clock->set(at(a.at_ms));
      jb.push_packet(a.seq, {audio::encode_pcm_samples(std::vector<float>(audio::FRAME_SAMPLES, 0.25f)),
                             audio::PayloadKind::PcmMono});
    }
    clock->set(at(pop_ms));
    if (next_realign < trace.realign_ms.size() && trace.realign_ms[next_realign] <= pop_ms) {
      ++next_realign;
      // What the mixer does after reopening its output.
      jb.restart_playout_estimator();
      if (jb.playing() && jb.next_seq()) jb.skip_to_live(*jb.next_seq());
    }
    const auto c = jb.take_counters();
    lost += c.lost;
    late += c.late;
    stalled += c.stalled;
    started = started || jb.playing();
    const std::size_t level = jb.level_frames();
    max_level = std::max(max_level, level);
    if (pop_number * 4 >= total_pops * 3) {
      tail_level_sum += double(level);
      tail_bound_sum += 960.0 * jb.target_packets() + 960.0;
      ++tail_pops;
    }
    const bool backlog = jb.buffered_packets() > jb.target_packets();
    const auto frame = jb.pop_frame(at(pop_ms));
    if (started && std::all_of(frame.begin(), frame.end(), [](float v) { return v == 0.0f; })) {
      ++silent_pops;
      silent_with_backlog += backlog;
    }
  }
  const auto c = jb.take_counters();
  lost += c.lost;
  late += c.late;
  stalled += c.stalled;

  const double packets = double(trace.send_ms.size());
  const double frames = double(decoded + concealed);
  json::Json row = json::Json::object();
  row["scenario"] = s.name;
  row["seconds"] = seconds;
  row["packets"] = trace.send_ms.size();
  row["lost_pct_true"] = std::round(1000.0 * double(trace.lost_true) / packets) / 10.0;
  row["concealed_pct"] = frames == 0 ? 0.0 : std::round(1000.0 * double(concealed) / frames) / 10.0;
  row["lost"] = lost;
  row["late"] = late;
  row["stalled"] = stalled;
  row["rebuffers"] = rebuffers;
  row["silent_pops"] = silent_pops;
  row["silent_with_backlog"] = silent_with_backlog;
  row["latency_ms_p50"] = std::round(percentile(latency, 50) * 10.0) / 10.0;
  row["latency_ms_p95"] = std::round(percentile(latency, 95) * 10.0) / 10.0;
  row["target_ms_final"] = 10 * jb.target_packets();
  row["max_level_frames"] = max_level;
  const double tail_level = tail_pops ? tail_level_sum / double(tail_pops) : 0;
  const double tail_bound = tail_pops ? tail_bound_sum / double(tail_pops) : 0;
  row["tail_level_frames"] = std::round(tail_level);
  row["drift_ratio_final"] = jb.drift_ratio();

  Result r{row, true, {}};
  if (tail_level > tail_bound) {
    r.ok = false;
    r.why = std::string(s.name) + ": mean level over the last quarter " + std::to_string(tail_level) +
            " frames exceeds " + std::to_string(tail_bound);
  }
  if (silent_with_backlog > 0) {
    r.ok = false;
    r.why = std::string(s.name) + ": " + std::to_string(silent_with_backlog) + " silent pops with audio stored";
  }
  if (std::string_view(s.name) == "clean" && percentile(latency, 95) > 500.0) {
    r.ok = false;
    r.why = "clean: latency p95 above 500 ms";
  }
  if (latency.empty()) {
    r.ok = false;
    r.why = std::string(s.name) + ": nothing played";
  }
  return r;
}

void usage() {
  std::fprintf(stderr, "usage: jitter_sim [--json] [--seconds N] [--scenario NAME] [--check]\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool json_only = false, check = false;
  double seconds = 60.0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") {
      json_only = true;
    } else if (a == "--check") {
      check = true;
    } else if (a == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(seconds >= 1.0) || seconds > 86400.0) {
        std::fprintf(stderr, "jitter_sim: --seconds takes a number from 1 to 86400\n");
        return 2;
      }
    } else if (a == "--scenario" && i + 1 < argc) {
      only = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  bool ok = true, any = false;
  if (!json_only) std::printf("# jitter buffer simulation, %.0f s per scenario\n", seconds);
  for (const auto& s : scenarios()) {
    if (!only.empty() && only != s.name) continue;
    any = true;
    const Result r = run(s, seconds);
    std::printf("%s\n", json::to_compact(r.row).c_str());
    if (!r.ok) {
      ok = false;
      std::fprintf(stderr, "jitter_sim: %s\n", r.why.c_str());
    }
  }
  if (!any) {
    std::fprintf(stderr, "jitter_sim: no scenario named %s\n", only.c_str());
    return 2;
  }
  return check && !ok ? 1 : 0;
}
