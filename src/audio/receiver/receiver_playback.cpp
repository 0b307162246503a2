#include "audio/receiver/receiver_playback.hpp"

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

std::uint32_t target_ms_of(unsigned target_packets) {
  return std::clamp<std::uint32_t>(10u * target_packets, 20u, 500u);
}

}  // namespace

// NaN compares false both ways and would pass a clamp unchanged.
float clip(float sample) { return std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f); }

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
  // This thread also takes the server's requests for more audio (the output runs its
  // connection here): a late answer lets the server's queue run down, and a late pop
  // reads as playout jitter and deepens the buffers.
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
