#include "audio/receiver_playback.hpp"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace quorbel::audio {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get("quorbel_lib::audio::receiver");
  return instance;
}

std::string pulse_error_text(int error) { return fmt::format("{} (code {})", pa_strerror(error), error); }

// A playback stream on the sound library's threaded main loop. Every call below takes the
// loop's lock and waits on it for the server, as the library's blocking interface does
// inside; the callbacks run on the loop's thread and only wake the waiter or count.
class PulsePlayback final : public PlaybackStream {
 public:
  static std::expected<PlaybackStreamPtr, std::string> open(const std::optional<std::string>& server,
                                                            const std::optional<std::string>& sink) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = 48000;
    spec.channels = 2;
    if (pa_sample_spec_valid(&spec) == 0) {
      return std::unexpected(std::string("Invalid PulseAudio sample spec"));
    }
    auto stream = std::unique_ptr<PulsePlayback>(new PulsePlayback());
    if (auto connected = stream->connect(server, sink, spec); !connected) {
      return std::unexpected(
          fmt::format("Failed to create PulseAudio playback stream: {}", pulse_error_text(connected.error())));
    }
    return stream;
  }

  ~PulsePlayback() override {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    Locked lock(loop_);
    while (!bytes.empty()) {
      std::size_t room = 0;
      for (;;) {
        if (!good()) return std::unexpected(pulse_error_text(error_now()));
        room = pa_stream_writable_size(stream_);
        if (room == static_cast<std::size_t>(-1)) return std::unexpected(pulse_error_text(error_now()));
        if (room > 0) break;
        pa_threaded_mainloop_wait(loop_);
      }
      const std::size_t n = std::min(room, bytes.size());
      if (pa_stream_write(stream_, bytes.data(), n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return std::unexpected(pulse_error_text(error_now()));
      }
      bytes = bytes.subspan(n);
    }
    return {};
  }

  std::expected<void, std::string> wait_room(std::size_t bytes) override {
    Locked lock(loop_);
    for (;;) {
      if (!good()) return std::unexpected(pulse_error_text(error_now()));
      const std::size_t room = pa_stream_writable_size(stream_);
      if (room == static_cast<std::size_t>(-1)) return std::unexpected(pulse_error_text(error_now()));
      if (room >= bytes) return {};
      pa_threaded_mainloop_wait(loop_);
    }
  }

  void drain() override {
    Locked lock(loop_);
    if (!good()) return;
    (void)finish(pa_stream_drain(stream_, &PulsePlayback::on_done, this));
  }

  std::expected<void, std::string> set_target_frames(std::size_t frames) override {
    Locked lock(loop_);
    if (!good()) return std::unexpected(pulse_error_text(error_now()));
    pa_buffer_attr attr = attributes_for(frames);
    if (!finish(pa_stream_set_buffer_attr(stream_, &attr, &PulsePlayback::on_done, this))) {
      return std::unexpected(pulse_error_text(error_now()));
    }
    return {};
  }

  std::optional<std::size_t> granted_target_frames() override {
    Locked lock(loop_);
    if (!good()) return std::nullopt;
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    if (attr == nullptr) return std::nullopt;
    return attr->tlength / FRAME_BYTES;
  }

  std::uint32_t take_underruns() override { return underruns_.exchange(0); }

 private:
  static constexpr std::size_t FRAME_BYTES = 2 * sizeof(float);

  struct Locked {
    explicit Locked(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pa_threaded_mainloop* loop;
  };

  PulsePlayback() = default;

  static pa_buffer_attr attributes_for(std::size_t frames) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(frames * FRAME_BYTES);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
  }

  // The library's error code of a failed set-up, as its blocking interface reports it.
  std::expected<void, int> connect(const std::optional<std::string>& server, const std::optional<std::string>& sink,
                                   const pa_sample_spec& spec) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return std::unexpected(PA_ERR_INTERNAL);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quorbel");
    if (context_ == nullptr) return std::unexpected(PA_ERR_INTERNAL);
    pa_context_set_state_callback(context_, &PulsePlayback::on_state, this);
    if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return std::unexpected(pa_context_errno(context_));
    }
    Locked lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(PA_ERR_INTERNAL);
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
    stream_ = pa_stream_new(context_, "audio-playback", &spec, nullptr);
    if (stream_ == nullptr) return std::unexpected(pa_context_errno(context_));
    pa_stream_set_state_callback(stream_, &PulsePlayback::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulsePlayback::on_writable, this);
    pa_stream_set_underflow_callback(stream_, &PulsePlayback::on_underflow, this);
    // The flags the blocking interface uses: the target length is the whole delay the
    // server keeps, including its own device latency, and timing follows the server.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    const pa_buffer_attr attr = attributes_for(playback_frames_for_ms(PLAYBACK_QUEUE_MIN_MS));
    if (pa_stream_connect_playback(stream_, sink ? sink->c_str() : nullptr, &attr, flags, nullptr, nullptr) < 0) {
      return std::unexpected(pa_context_errno(context_));
    }
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
    return {};
  }

  bool good() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  }
  int error_now() const {
    const int error = pa_context_errno(context_);
    return error != 0 ? error : PA_ERR_BADSTATE;
  }

  // Waits, with the loop locked, until the operation has ended or the stream has failed;
  // whether the server said yes.
  bool finish(pa_operation* operation) {
    if (operation == nullptr) return false;
    done_ = false;
    succeeded_ = false;
    while (!done_ && pa_operation_get_state(operation) == PA_OPERATION_RUNNING && good()) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(operation);
    return done_ && succeeded_;
  }

  static void on_state(pa_context* /*context*/, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulsePlayback*>(self)->loop_, 0);
  }
  static void on_stream_state(pa_stream* /*stream*/, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulsePlayback*>(self)->loop_, 0);
  }
  static void on_writable(pa_stream* /*stream*/, std::size_t /*bytes*/, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulsePlayback*>(self)->loop_, 0);
  }
  static void on_underflow(pa_stream* /*stream*/, void* self) {
    static_cast<PulsePlayback*>(self)->underruns_.fetch_add(1);
  }
  static void on_done(pa_stream* /*stream*/, int success, void* self) {
    auto* playback = static_cast<PulsePlayback*>(self);
    playback->done_ = true;
    playback->succeeded_ = success != 0;
    pa_threaded_mainloop_signal(playback->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Written on the loop's thread with the loop's lock held, read under it.
  bool done_ = false;
  bool succeeded_ = false;
  std::atomic<std::uint32_t> underruns_{0};
};

std::uint32_t target_ms_of(unsigned target_packets) {
  return std::clamp<std::uint32_t>(10u * target_packets, 20u, 500u);
}

}  // namespace

// NaN compares false both ways and would pass a clamp unchanged.
float clip(float sample) { return std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f); }

std::expected<PlaybackStreamPtr, std::string> open_pulse_playback(const std::optional<std::string>& sink) {
  return PulsePlayback::open(std::nullopt, sink);
}

PlaybackOpener pulse_playback_on(std::optional<std::string> server) {
  return [server = std::move(server)](const std::optional<std::string>& sink) { return PulsePlayback::open(server, sink); };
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
    if (realign_ || underrun_realign_) jitter.restart_playout_estimator();
    const bool cut = realign_ || (underrun_realign_ && jitter.level_frames() > jitter.fastest_drift_level());
    if (cut && jitter.playing() && jitter.next_seq()) jitter.skip_to_live(*jitter.next_seq());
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
  underrun_realign_ = false;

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

namespace {

// Asks the stream for the rule's length and publishes it once the server took it.
void apply_queue_length(PlaybackStream& stream, const std::string& key, std::uint32_t ms,
                        std::atomic<std::uint32_t>& published) {
  auto changed = stream.set_target_frames(playback_frames_for_ms(ms));
  if (!changed) {
    // A stream that refuses is on its way out; the next write says so and the reopened
    // stream is given the length again.
    logger()->warn("[RECEIVER] Could not change the playback queue of {}: {}", key, changed.error());
    return;
  }
  published.store(ms);
  if (auto granted = stream.granted_target_frames()) {
    logger()->debug("[RECEIVER] Output {}: the server keeps {} frames queued", key, *granted);
  }
}

}  // namespace

void run_mixer(MixSource source, std::optional<std::string> sink, std::shared_ptr<std::atomic<bool>> stop,
               ReadyReport ready, PlaybackOpener open, PlaybackQueueReport queue) {
  // Raised before the output is opened, so that the sound library's thread that brings
  // this one the server's room inherits it: a late answer lets the server's queue run
  // down, and a late pop reads as playout jitter and deepens the buffers.
  if (auto raised = support::request_real_time(support::AUDIO_REAL_TIME_PRIORITY); !raised) {
    logger()->debug("[RECEIVER] Playback for {} runs at normal priority: {}", source.key(), raised.error());
  }
  auto opened = open(sink);
  if (!opened) {
    ready.set_value(std::unexpected(opened.error()));
    return;
  }
  PlaybackStreamPtr stream = std::move(*opened);
  PlaybackQueueRule rule(queue.clock->now());
  queue.length_ms->store(rule.length_ms());
  ready.set_value({});

  std::vector<std::uint8_t> bytes;
  bytes.reserve(MIX_SAMPLES * sizeof(float));
  const std::vector<std::uint8_t> silence(MIX_SAMPLES * sizeof(float), 0);
  // While nothing plays nothing is written, and the server's queue runs dry as it should:
  // such an underrun says nothing about the queue's length and is not counted.
  bool idle = true;
  while (!stop->load()) {
    // A frame is mixed only once the server has room for the first half of it. The
    // server hands out room a few ms at a time as it plays; mixed the moment the last
    // frame went in, as before, the next one waited here for the next room to come, a
    // frame's time held in this thread on top of the server's queue, and the pop's time
    // moved with the size of the pieces, which the buffers' playout timing read as late
    // pops. Waiting for a whole frame's room instead would let the server's queue run
    // down by a whole frame before each write: half a frame keeps it as full as before.
    const auto waited_from = support::steady_clock()->now();
    std::expected<void, std::string> written = stream->wait_room(MIX_ROOM_BYTES);
    const bool stalled = !idle && support::steady_clock()->now() - waited_from > OUTPUT_STALL;
    // Underruns are taken before the pop, so that the pop after a stall of the output
    // already finds the buffers' playout timing restarted. A wait for room far beyond a
    // frame's time is the output stalling too, whether or not the server has yet said
    // that its queue ran dry.
    const std::uint32_t underruns = idle || !written ? 0 : stream->take_underruns();
    if (underruns > 0 || stalled) source.request_underrun_realign();
    auto frame = written ? source.next_frame(support::steady_clock()->now()) : std::optional<std::span<const float>>{};
    if (!frame && written) {
      idle = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (written && idle) {
      (void)stream->take_underruns();
      idle = false;
      // Nothing has been written for a while, so the server's queue is empty. Filled from
      // the mix, it would take as many frames at once as it holds, drawing the jitter
      // buffer below its target just as playout begins, and the next packet would find it
      // empty. Silence fills the queue instead, all but the frame about to go in: the
      // delay is the same, since the queue holds that much sound in any case.
      const std::size_t mixes_held = playback_frames_for_ms(rule.length_ms()) / (MIX_SAMPLES / 2);
      for (std::size_t i = 1; i < mixes_held && written; ++i) written = stream->write(silence);
    }
    if (written) {
      bytes.resize(frame->size() * sizeof(float));
      // The stream format is little-endian float, as is every machine this runs on.
      static_assert(std::endian::native == std::endian::little);
      std::memcpy(bytes.data(), frame->data(), bytes.size());
      written = stream->write(bytes);
    }
    if (!written) {
      logger()->warn("[RECEIVER] Lost the PulseAudio output ({}); reconnecting", written.error());
      auto fresh = reopen_playback(*stop, sink, open);
      stream.reset();
      if (!fresh) return;
      stream = std::move(fresh);
      source.request_realign();
      idle = true;
      // A new stream opens at the shortest length; it keeps what this output learnt.
      queue.length_ms->store(PLAYBACK_QUEUE_MIN_MS);
      if (rule.length_ms() != PLAYBACK_QUEUE_MIN_MS) {
        apply_queue_length(*stream, source.key(), rule.length_ms(), *queue.length_ms);
      }
      continue;
    }
    const auto now = queue.clock->now();
    queue.underruns->fetch_add(underruns);
    for (std::uint32_t i = 0; i < underruns; ++i) {
      if (auto grown = rule.underrun(now)) {
        apply_queue_length(*stream, source.key(), *grown, *queue.length_ms);
        logger()->info("[RECEIVER] Output {} underran; playback queue now {} ms", source.key(), *grown);
      }
    }
    if (underruns == 0) {
      if (auto shortened = rule.quiet(now)) {
        apply_queue_length(*stream, source.key(), *shortened, *queue.length_ms);
        logger()->debug("[RECEIVER] Output {} ran without an underrun for {} s; playback queue now {} ms",
                        source.key(), PLAYBACK_QUEUE_QUIET.count(), *shortened);
      }
    }
  }
  stream->drain();
}

}  // namespace quorbel::audio
