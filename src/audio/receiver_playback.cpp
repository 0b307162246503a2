#include "audio/receiver_playback.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include "support/log.hpp"

namespace quorbel::audio {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get("quorbel_lib::audio::receiver");
  return instance;
}

std::string pulse_error_text(int error) { return fmt::format("{} (code {})", pa_strerror(error), error); }

class PulsePlayback final : public PlaybackStream {
 public:
  explicit PulsePlayback(pa_simple* stream) : stream_(stream) {}
  ~PulsePlayback() override { pa_simple_free(stream_); }
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    int error = 0;
    if (pa_simple_write(stream_, bytes.data(), bytes.size(), &error) < 0) {
      return std::unexpected(pulse_error_text(error));
    }
    return {};
  }
  void drain() override {
    int error = 0;
    (void)pa_simple_drain(stream_, &error);
  }

 private:
  pa_simple* stream_;
};

std::uint32_t target_ms_of(unsigned target_packets) {
  return std::clamp<std::uint32_t>(10u * target_packets, 20u, 500u);
}

}  // namespace

// NaN compares false both ways and would pass a clamp unchanged.
float clip(float sample) { return std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f); }

std::expected<PlaybackStreamPtr, std::string> open_pulse_playback(const std::optional<std::string>& sink) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = 48000;
  spec.channels = 2;
  if (pa_sample_spec_valid(&spec) == 0) {
    return std::unexpected(std::string("Invalid PulseAudio sample spec"));
  }
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_frame_size(&spec) * PLAYBACK_BUFFER_FRAMES);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "quorbel", PA_STREAM_PLAYBACK, sink ? sink->c_str() : nullptr,
                                    "audio-playback", &spec, nullptr, &attr, &error);
  if (stream == nullptr) {
    return std::unexpected(fmt::format("Failed to create PulseAudio playback stream: {}", pulse_error_text(error)));
  }
  return std::make_unique<PulsePlayback>(stream);
}

PlaybackStreamPtr reopen_playback(const std::atomic<bool>& stop, const std::optional<std::string>& sink,
                                  const PlaybackOpener& open) {
  for (;;) {
    for (int i = 0; i < 10; ++i) {
      if (stop.load()) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto stream = open(sink);
    if (stream) {
      logger()->info("[RECEIVER] PulseAudio output is back");
      return std::move(*stream);
    }
    logger()->debug("[RECEIVER] {}", stream.error());
  }
}

MixSource::MixSource(std::string key, std::shared_ptr<SessionTable> sessions, std::shared_ptr<RouteTable> routes,
                     std::shared_ptr<std::atomic<std::uint32_t>> jitter_target_ms)
    : key_(std::move(key)),
      mix_(MIX_SAMPLES, 0.0f),
      sessions_(std::move(sessions)),
      routes_(std::move(routes)),
      jitter_target_ms_(std::move(jitter_target_ms)) {}

std::optional<std::span<const float>> MixSource::next_frame(support::Instant now) {
  sources_.clear();
  {
    auto sessions = sessions_->lock();
    if (sessions) {
      auto routes = routes_->lock();
      if (routes) {
        for (const auto& [stream_id, session] : **sessions) {
          auto route = (*routes)->find(session.endpoint_id);
          if (route != (*routes)->end() && route->second.mixer == key_) {
            sources_.push_back(Source{stream_id, session.jitter, route->second.gain});
          }
        }
      }
    }
  }

  std::fill(mix_.begin(), mix_.end(), 0.0f);
  bool any_playing = false;
  std::uint32_t largest_target_ms = 0;
  // Counts of sessions that are gone are dropped with them.
  std::erase_if(counts_, [&](const auto& entry) {
    return std::none_of(sources_.begin(), sources_.end(), [&](const Source& source) {
      return source.stream_id == entry.first && source.jitter.get() == entry.second.jitter;
    });
  });
  for (auto& [stream_id, cell, gain] : sources_) {
    auto buffer = cell->lock();
    if (!buffer) continue;
    JitterBuffer& jitter = **buffer;
    if (realign_) {
      jitter.restart_playout_estimator();
      if (jitter.playing() && jitter.next_seq()) {
        jitter.skip_to_live(*jitter.next_seq());
      }
    }
    const auto taken = jitter.take_counters();
    auto& session = counts_[stream_id];
    if (session.jitter != cell.get()) session = SessionCounts{cell.get(), {}};
    session.counts.lost += taken.lost;
    session.counts.late += taken.late;
    session.counts.stalled += taken.stalled;
    if (!jitter.playing()) continue;
    any_playing = true;
    largest_target_ms = std::max(largest_target_ms, target_ms_of(jitter.target_packets()));
    const auto frame = jitter.pop_frame(now);
    const std::size_t n = std::min(frame.size(), mix_.size());
    for (std::size_t i = 0; i < n; ++i) {
      mix_[i] += frame[i] * gain;
    }
  }
  // Drop the holds on the buffers now: a removed session's buffer goes away with this
  // cycle, not with the next one.
  sources_.clear();
  realign_ = false;

  if (!any_playing) return std::nullopt;
  jitter_target_ms_->store(largest_target_ms);
  for (auto& sample : mix_) sample = clip(sample);
  ++frames_;
  if (frames_ % STATS_EVERY_FRAMES == 0) {
    std::uint64_t lost = 0;
    std::uint64_t late = 0;
    std::uint64_t stalled = 0;
    for (auto& [stream_id, session] : counts_) {
      lost += std::exchange(session.counts.lost, 0);
      late += std::exchange(session.counts.late, 0);
      stalled += std::exchange(session.counts.stalled, 0);
    }
    if (logger()->should_log(spdlog::level::info)) {
      logger()->info("[RECEIVER] {}: last 5 s: {} packets lost, {} late, {} frames stalled, jitter target {} ms", key_,
                     lost, late, stalled, largest_target_ms);
    }
  }
  return std::span<const float>(mix_);
}

void run_mixer(MixSource source, std::optional<std::string> sink, std::shared_ptr<std::atomic<bool>> stop,
               ReadyReport ready, PlaybackOpener open) {
  auto opened = open(sink);
  if (!opened) {
    ready.set_value(std::unexpected(opened.error()));
    return;
  }
  PlaybackStreamPtr stream = std::move(*opened);
  ready.set_value({});

  std::vector<std::uint8_t> bytes;
  bytes.reserve(MIX_SAMPLES * sizeof(float));
  while (!stop->load()) {
    auto frame = source.next_frame(support::steady_clock()->now());
    if (!frame) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    bytes.resize(frame->size() * sizeof(float));
    // The stream format is little-endian float, as is every machine this runs on.
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(bytes.data(), frame->data(), bytes.size());
    auto written = stream->write(bytes);
    if (!written) {
      logger()->warn("[RECEIVER] Lost the PulseAudio output ({}); reconnecting", written.error());
      auto fresh = reopen_playback(*stop, sink, open);
      stream.reset();
      if (!fresh) return;
      stream = std::move(fresh);
      source.request_realign();
    }
  }
  stream->drain();
}

}  // namespace quorbel::audio
