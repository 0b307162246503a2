#pragma once
// The adaptive jitter buffer of one inbound stream.
//
// Packets arrive from the network late, out of order, twice or not at all; the buffer turns
// them into a steady stream of 10 ms stereo frames. Its target depth follows two delay
// estimators (arrivals and playout pops); playout starts once that depth is stored; single
// losses are concealed; gaps that a stall already covered are skipped; a long stall
// rebuffers; and the clock drift between sender and receiver is corrected by resampling
// slightly faster or slower.
//
// No locking of its own: the owner keeps it behind a mutex and calls every operation with
// that mutex held. Nothing here fails or blocks.

#include "audio/signal/codec.hpp"
#include "audio/signal/protocol.hpp"
#include "audio/signal/resample.hpp"
#include "support/clock.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorbel::audio {

struct EncodedPacket {
  std::vector<std::uint8_t> data;  // decrypted payload
  PayloadKind kind = PayloadKind::PcmMono;
  support::Instant arrived{};  // set by push_packet
};

// Tracks how late events come against a 10 ms cadence: a slowly rising floor of the
// accumulated lateness and a decaying peak above it.
struct TransitEstimator {
  std::optional<support::Instant> last_time;
  std::uint32_t last_seq = 0;  // meaningful only while last_time is present
  double transit_ms = 0.0;     // meaningful only while last_time is present
  double base_ms = 0.0;
  double peak_ms = 0.0;

  // One event at `now` numbered `n` (a packet sequence, or a pop index). A gap of 1 s or
  // more restarts transit and floor but keeps the decayed peak.
  void update(support::Instant now, std::uint32_t n);
};

// What happened during playout, for whoever watches a buffer (the simulator, tests).
struct PlayoutEvent {
  enum class Kind { Decoded, Concealed, Rebuffered };
  Kind kind;
  std::uint32_t seq = 0;        // Decoded: the packet's sequence number
  std::size_t frames_ahead = 0;  // Decoded: output frames queued before its first frame
};

class JitterBuffer {
 public:
  static constexpr unsigned MIN_TARGET = 2;
  static constexpr unsigned MAX_TARGET = 50;
  static constexpr std::size_t MAX_PACKETS = 100;
  static constexpr std::uint32_t DRIFT_WINDOW = 50;
  // Between the level rules, the ratio is trimmed by this much per ms that a window's mean
  // wait lies off the wait held (wait_goal_ms), up to DRIFT_TRIM_MAX either way.
  static constexpr double DRIFT_TRIM_PER_MS = 5e-4;
  static constexpr double DRIFT_TRIM_MAX = 2e-3;
  static constexpr double DRIFT_TRIM_DEAD_MS = 0.05;
  // The wait held: this much beyond the jitter peaks of both sides, counted in whole ms.
  static constexpr double WAIT_MARGIN_MS = 5.0;
  // A window ran low when a packet came this close before the pop that needed it, or a
  // frame found nothing stored at all.
  static constexpr double LOW_SLACK_MS = 2.5;
  // Frames (1 ms) of the previous packet that the wait is not trimmed below.
  static constexpr std::size_t MIN_AHEAD_FRAMES = 48;

  // `clock` is what push_packet reads arrival times from.
  explicit JitterBuffer(std::shared_ptr<const support::Clock> clock = support::steady_clock());

  // Files one authenticated packet. A packet behind the playout cursor is counted late and
  // dropped; one under a number already stored replaces it. Overflow trims to the target.
  void push_packet(std::uint32_t seq, EncodedPacket packet);
  // The next 10 ms: exactly 960 interleaved stereo samples (silence while buffering).
  std::vector<float> pop_frame(support::Instant now);
  // Trims the stored packets to the target depth (oldest first, counted lost) and, while
  // playing, moves the cursor to the earliest packet left relative to `reference`.
  void skip_to_live(std::uint32_t reference);

  struct Counters {
    std::uint64_t lost = 0;
    std::uint64_t late = 0;
    std::uint64_t stalled = 0;
  };
  // The counters since the last take, which resets them.
  Counters take_counters();
  // The next pop restarts the playout estimator (after the output stalled on its own side).
  void restart_playout_estimator() { playout_.last_time.reset(); }

  bool playing() const { return playing_; }
  std::optional<std::uint32_t> next_seq() const { return next_seq_; }
  unsigned target_packets() const { return target_packets_; }
  std::uint64_t lost() const { return lost_; }
  std::uint64_t late() const { return late_; }
  std::uint64_t stalled() const { return stalled_; }
  std::uint32_t empty_pops() const { return empty_pops_; }
  std::uint32_t pop_index() const { return pop_index_; }
  double drift_ratio() const { return drift_ratio_; }
  std::uint8_t last_kind() const { return last_kind_; }
  const std::vector<float>& last_frame() const { return last_frame_; }
  const TransitEstimator& arrival() const { return arrival_; }
  const TransitEstimator& playout() const { return playout_; }
  const LinearResampler& resampler() const { return resampler_; }
  std::size_t buffered_packets() const { return packets_.size(); }
  std::size_t queued_samples() const { return output_.size(); }
  // Frames waiting: resampled output plus 480 per stored packet.
  std::size_t level_frames() const { return output_.size() / 2 + packets_.size() * FRAME_SAMPLES; }
  // The level (frames) above which drift control consumes at its fastest ratio.
  std::size_t fastest_drift_level() const { return 960 * std::size_t{target_packets_} + 960; }
  // The mean wait that drift control held the stream at in its last calm window.
  std::optional<double> drift_reference_ms() const { return drift_reference_ms_; }
  // What drift control would hold the mean wait (a packet's arrival to its first frame
  // played) at now: WAIT_MARGIN_MS beyond the arrival and playout peaks, rounded up to a
  // whole ms. A packet stalls the output only when it comes after the pop that needs it,
  // so the wait needs to cover how late arrivals and pops have come of late, and no more.
  // Where the pops fall against the arrivals differs from stream to stream; it can leave
  // the wait up to a frame above this (see drift_trim), never below.
  double wait_goal_ms() const;

  void set_observer(std::function<void(const PlayoutEvent&)> observer) { observer_ = std::move(observer); }

 private:
  void recompute_target();
  // The stored key lying furthest back in the half-range window centred on `reference`.
  std::optional<std::uint32_t> earliest_key(std::uint32_t reference) const;
  void drift_control();
  double drift_trim();
  void conceal();
  void rebuffer();
  void notify(const PlayoutEvent& event) const {
    if (observer_) observer_(event);
  }

  std::shared_ptr<const support::Clock> clock_;
  std::vector<float> last_frame_;
  LinearResampler resampler_;
  std::vector<float> output_;
  std::optional<std::uint32_t> next_seq_;
  TransitEstimator arrival_;
  TransitEstimator playout_;
  AudioDecoder decoder_;
  std::map<std::uint32_t, EncodedPacket> packets_;
  double drift_ratio_ = 1.0;
  unsigned target_packets_ = MIN_TARGET;
  std::size_t window_min_ = std::numeric_limits<std::size_t>::max();
  std::size_t window_max_ = 0;
  // Waits of the packets decoded in the current window: from arrival until their first
  // frame plays out of this buffer, in ms.
  double window_wait_sum_ms_ = 0.0;
  std::uint32_t window_waits_ = 0;
  double window_min_slack_ms_ = std::numeric_limits<double>::infinity();
  std::size_t window_min_ahead_ = std::numeric_limits<std::size_t>::max();
  std::uint32_t window_stalls_ = 0;  // frames of the window that found nothing stored
  std::optional<double> drift_reference_ms_;
  std::uint64_t lost_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t stalled_ = 0;
  std::uint32_t empty_pops_ = 0;
  std::uint32_t pop_index_ = 0;
  std::uint32_t window_count_ = 0;
  bool playing_ = false;
  std::uint8_t last_kind_ = 0xFF;
  std::function<void(const PlayoutEvent&)> observer_;
};

// The target depth in packets for the arrival and playout peaks: 20 ms of headroom plus
// both peaks, rounded to packets, 2 to 50.
unsigned target_packets_for(double arrival_peak_ms, double playout_peak_ms);

}  // namespace quorbel::audio
