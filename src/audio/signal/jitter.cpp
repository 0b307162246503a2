#include "audio/signal/jitter.hpp"

#include <algorithm>
#include <cmath>

namespace quorbel::audio {
namespace {

constexpr std::uint32_t HALF_RANGE = 0x80000000u;
constexpr std::size_t OUTPUT_ROOM = 1920;
constexpr float PCM_CONCEAL_FADE = 0.7f;

std::int32_t signed_distance(std::uint32_t to, std::uint32_t from) {
  return static_cast<std::int32_t>(to - from);
}

}  // namespace

void TransitEstimator::update(support::Instant now, std::uint32_t n) {
  double transit = 0.0;
  double base = 0.0;
  const auto elapsed = last_time ? std::max(now - *last_time, support::Duration::zero()) : support::Duration::zero();
  if (last_time && elapsed < std::chrono::seconds(1)) {
    const double elapsed_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6;
    const auto d = signed_distance(n, last_seq);
    transit = transit_ms + elapsed_ms - 10.0 * d;
    base = std::isnan(transit) ? base_ms + 0.02 : std::min(base_ms + 0.02, transit);
  }
  const double above = transit - base;
  const double decayed = peak_ms * 0.9986;
  const double peak = std::isnan(above) ? decayed : std::max(decayed, above);
  last_time = now;
  last_seq = n;
  transit_ms = transit;
  base_ms = base;
  peak_ms = peak;
}

unsigned target_packets_for(double arrival_peak_ms, double playout_peak_ms) {
  const double sum = arrival_peak_ms + 20.0 + playout_peak_ms;
  if (std::isnan(sum)) return JitterBuffer::MIN_TARGET;
  const double packets = std::round(std::clamp(sum, 20.0, 500.0) / 10.0);
  return static_cast<unsigned>(
      std::clamp(packets, double(JitterBuffer::MIN_TARGET), double(JitterBuffer::MAX_TARGET)));
}

JitterBuffer::JitterBuffer(std::shared_ptr<const support::Clock> clock)
    : clock_(clock ? std::move(clock) : support::steady_clock()),
      last_frame_(DECODED_SAMPLES, 0.0f),
      resampler_(LinearResampler::for_playout()) {
  output_.reserve(OUTPUT_ROOM);
}

void JitterBuffer::recompute_target() { target_packets_ = target_packets_for(arrival_.peak_ms, playout_.peak_ms); }

std::optional<std::uint32_t> JitterBuffer::earliest_key(std::uint32_t reference) const {
  if (packets_.empty()) return std::nullopt;
  // The smallest (k - reference + 2^31) mod 2^32 is the first key at or after
  // reference - 2^31, going round the number circle.
  const auto it = packets_.lower_bound(reference + HALF_RANGE);
  return it != packets_.end() ? it->first : packets_.begin()->first;
}

void JitterBuffer::push_packet(std::uint32_t seq, EncodedPacket packet) {
  const auto now = clock_->now();
  if (next_seq_ && signed_distance(seq, *next_seq_) < 0) {
    ++late_;
    return;
  }
  arrival_.update(now, seq);
  recompute_target();
  packet.arrived = now;
  packets_.insert_or_assign(seq, std::move(packet));
  if (packets_.size() > MAX_PACKETS) skip_to_live(seq);
  // Playout (re)starts once the target depth is stored. A buffer that is playing but lost
  // its cursor (a realignment found nothing stored) restarts the same way, or it would stay
  // silent for good.
  if ((!playing_ || !next_seq_) && packets_.size() >= target_packets_) {
    next_seq_ = earliest_key(seq);
    playing_ = true;
    playout_.last_time.reset();
    drift_reference_ms_.reset();
  }
}

void JitterBuffer::skip_to_live(std::uint32_t reference) {
  while (packets_.size() > target_packets_) {
    packets_.erase(*earliest_key(reference));
    ++lost_;
  }
  if (playing_) next_seq_ = earliest_key(reference);
  drift_reference_ms_.reset();
}

JitterBuffer::Counters JitterBuffer::take_counters() {
  Counters c{lost_, late_, stalled_};
  lost_ = late_ = stalled_ = 0;
  return c;
}

void JitterBuffer::drift_control() {
  const std::size_t level = level_frames();
  window_min_ = std::min(window_min_, level);
  window_max_ = std::max(window_max_, level);
  if (++window_count_ < DRIFT_WINDOW) return;
  const std::size_t t = target_packets_;
  double ratio = 1.0;
  // Ran low: a frame found nothing stored, or a packet came within LOW_SLACK_MS of the pop
  // that needed it. Told by the times, not by the level before the pop: a level of one and
  // a half packets is a wide margin when packets arrive well before the pops and none when
  // they arrive just before, and which of the two a stream gets is chance.
  const bool ran_low =
      window_stalls_ > 0 || (window_waits_ > 0 ? window_min_slack_ms_ < LOW_SLACK_MS : window_min_ < 720);
  if (ran_low) {
    ratio = 0.99;  // ran low: consume more slowly
  } else if (window_max_ > fastest_drift_level()) {
    ratio = 1.03;
  } else if (window_max_ > 480 * t + std::max<std::size_t>(120 * t, 960)) {
    ratio = 1.01;
  } else {
    ratio = drift_trim();
  }
  if (ratio == 1.0) {
    // Back to exact copies of decoded frames.
    resampler_.pos = std::round(resampler_.pos);
  }
  drift_ratio_ = ratio;
  resampler_.ratio = ratio;
  window_count_ = 0;
  window_min_ = std::numeric_limits<std::size_t>::max();
  window_max_ = 0;
  window_wait_sum_ms_ = 0.0;
  window_waits_ = 0;
  window_min_slack_ms_ = std::numeric_limits<double>::infinity();
  window_min_ahead_ = std::numeric_limits<std::size_t>::max();
  window_stalls_ = 0;
}

double JitterBuffer::wait_goal_ms() const {
  const double peaks = arrival_.peak_ms + playout_.peak_ms;
  return WAIT_MARGIN_MS + (std::isfinite(peaks) ? std::ceil(std::max(peaks, 0.0)) : 0.0);
}

// Between the level rules the level can wander by a whole band, and two clocks some ppm
// apart walk it there at a few ms a minute: the delay would creep the same. The mean wait
// of a window's packets sees that walk long before a level rule does, so the ratio is
// trimmed to hold the wait at its goal. The goal follows the jitter peaks, not the wait a
// stream happened to start with or was left at by a stall: a stall's refill, held, would
// keep the stall's delay for good.
double JitterBuffer::drift_trim() {
  if (window_waits_ == 0) return drift_ratio_ == 0.99 || drift_ratio_ == 1.01 || drift_ratio_ == 1.03 ? 1.0 : drift_ratio_;
  const double wait = window_wait_sum_ms_ / window_waits_;
  drift_reference_ms_ = wait_goal_ms();
  const double off = wait - *drift_reference_ms_;
  if (std::fabs(off) < DRIFT_TRIM_DEAD_MS) return 1.0;
  // A pop takes a whole frame at once, so a packet is needed by the pop that plays its
  // first frame, however few frames of the last one are still queued before it. Faster
  // consumption shortens what is queued until nothing is; beyond that the next packet is
  // needed a whole pop earlier, which only a packet that comes a frame's time and
  // LOW_SLACK_MS ahead of its pop allows. Until then the wait stays where it is.
  const double frame_ms = static_cast<double>(FRAME_SAMPLES) / (SAMPLE_RATE / 1000.0);
  if (off > 0 && window_min_ahead_ < MIN_AHEAD_FRAMES && window_min_slack_ms_ < frame_ms + LOW_SLACK_MS) return 1.0;
  return 1.0 + std::clamp(off * DRIFT_TRIM_PER_MS, -DRIFT_TRIM_MAX, DRIFT_TRIM_MAX);
}

void JitterBuffer::conceal() {
  if (last_kind_ == static_cast<std::uint8_t>(PayloadKind::Opus)) {
    decoder_.decode_opus_into({}, std::span<float, DECODED_SAMPLES>(last_frame_.data(), DECODED_SAMPLES));
  } else {
    for (float& s : last_frame_) s *= PCM_CONCEAL_FADE;
  }
  resampler_.process(last_frame_, output_);
  notify({PlayoutEvent::Kind::Concealed});
}

void JitterBuffer::rebuffer() {
  playing_ = false;
  empty_pops_ = 0;
  output_.clear();
  drift_reference_ms_.reset();
  window_wait_sum_ms_ = 0.0;
  window_waits_ = 0;
  window_min_slack_ms_ = std::numeric_limits<double>::infinity();
  window_min_ahead_ = std::numeric_limits<std::size_t>::max();
  window_stalls_ = 0;
  resampler_ = LinearResampler::for_playout();
  drift_ratio_ = 1.0;
  window_count_ = 0;
  window_min_ = std::numeric_limits<std::size_t>::max();
  window_max_ = 0;
  notify({PlayoutEvent::Kind::Rebuffered});
}

std::vector<float> JitterBuffer::pop_frame(support::Instant now) {
  std::vector<float> out(DECODED_SAMPLES, 0.0f);
  if (!playing_) return out;
  ++pop_index_;
  playout_.update(now, pop_index_);
  recompute_target();
  const unsigned t = target_packets_;
  drift_control();

  while (output_.size() < DECODED_SAMPLES && next_seq_) {
    if (auto it = packets_.find(*next_seq_); it != packets_.end()) {
      const EncodedPacket packet = std::move(it->second);
      packets_.erase(it);
      const std::uint32_t seq = *next_seq_;
      next_seq_ = seq + 1;
      empty_pops_ = 0;
      last_kind_ = static_cast<std::uint8_t>(packet.kind);
      decoder_.decode_into(last_kind_, packet.data, std::span<float, DECODED_SAMPLES>(last_frame_.data(), DECODED_SAMPLES));
      const std::size_t frames_ahead = output_.size() / 2 + (resampler_.pos < 0 ? 1u : 0u);
      // How long before this pop, which needs it, the packet came: what a later arrival
      // would have eaten into before the pop found nothing.
      const double slack =
          std::chrono::duration<double, std::milli>(std::max(now - packet.arrived, support::Duration::zero())).count();
      window_wait_sum_ms_ += slack + static_cast<double>(frames_ahead) / (SAMPLE_RATE / 1000.0);
      window_min_slack_ms_ = std::min(window_min_slack_ms_, slack);
      window_min_ahead_ = std::min(window_min_ahead_, frames_ahead);
      ++window_waits_;
      if (observer_) notify({PlayoutEvent::Kind::Decoded, seq, frames_ahead});
      resampler_.process(last_frame_, output_);
    } else if (packets_.empty()) {
      ++empty_pops_;
      ++stalled_;
      ++window_stalls_;
      if (empty_pops_ > std::max(2 * t, 10u)) {
        rebuffer();
        break;
      }
      conceal();
    } else {
      const std::uint32_t k = *earliest_key(*next_seq_);
      const std::uint32_t skip = std::min(k - *next_seq_, empty_pops_);
      empty_pops_ = 0;
      if (skip > 0) {
        *next_seq_ += skip;
        lost_ += skip;
      } else {
        *next_seq_ += 1;
        lost_ += 1;
        conceal();
      }
    }
  }

  const std::size_t n = std::min(output_.size(), DECODED_SAMPLES);
  std::copy_n(output_.begin(), n, out.begin());
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace quorbel::audio
