#pragma once
// The output side of the receiver hub: the mix of every stream routed to one output
// device, and the playback thread that plays it into a playback stream (audio/io, so that
// the mixer can also be driven by a fake server in tests), paced by blocking writes of one
// 10 ms frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/io/playback_stream.hpp"
#include "audio/receiver/receiver_tables.hpp"
#include "audio/signal/playback_queue.hpp"
#include "support/clock.hpp"

namespace quorbel::audio {

// Samples in one mixed frame: 480 stereo frames, interleaved.
inline constexpr std::size_t MIX_SAMPLES = 960;
inline constexpr std::uint64_t STATS_EVERY_FRAMES = 500;

// A mixed sample as it is played: limited to [-1, 1], NaN as silence (0).
float clip(float sample);

// One open attempt per second, watching stop every 100 ms; nothing once stop is set.
PlaybackStreamPtr reopen_playback(const std::atomic<bool>& stop, const std::optional<std::string>& sink,
                                  const PlaybackOpener& open);

// The mix of one output device: every playing jitter buffer of every session whose
// endpoint routes to this key, times the route's gain, clipped to [-1, 1].
class MixSource {
 public:
  MixSource(std::string key, std::shared_ptr<SessionTable> sessions, std::shared_ptr<RouteTable> routes,
            std::shared_ptr<std::atomic<std::uint32_t>> jitter_target_ms);

  // The next mixed frame, or nothing when no routed stream plays. now is one reading of
  // the monotonic clock for the whole cycle. The span stays valid until the next call.
  std::optional<std::span<const float>> next_frame(support::Instant now);

  const std::string& key() const { return key_; }
  // Set after the output had to be reopened: the next cycle cuts every playing buffer to
  // its target depth and restarts its playout timing.
  void request_realign() { realign_ = true; }
  // Set after the output ran dry: the next cycle restarts every buffer's playout timing,
  // and cuts to its target depth a buffer that holds more than its fastest drift rule
  // starts at. The time the output lost is no lateness of the pops: counted as such it
  // would raise the target for good (a buffer's floor of lateness rises only 0.02 ms a
  // pop). What came meanwhile the drift rules drain, unless there is more of it than
  // they drain at their fastest, as where the output runs dry time and again.
  void request_underrun_realign() { underrun_realign_ = true; }

  std::uint64_t frames() const { return frames_; }

 private:
  struct Source {
    std::uint32_t stream_id;
    std::shared_ptr<JitterCell> jitter;
    float gain;
  };
  // One session's counts in the current statistics period. They are kept per session so
  // that a session that ends takes its counts with it instead of leaving them to whoever
  // plays next.
  struct SessionCounts {
    const JitterCell* jitter;  // tells a session apart from a later one under its stream id
    JitterBuffer::Counters counts;
  };

  std::string key_;
  std::vector<Source> sources_;
  std::map<std::uint32_t, SessionCounts> counts_;
  std::vector<float> mix_;
  std::shared_ptr<SessionTable> sessions_;
  std::shared_ptr<RouteTable> routes_;
  std::shared_ptr<std::atomic<std::uint32_t>> jitter_target_ms_;
  std::uint64_t frames_ = 0;
  bool realign_ = false;
  bool underrun_realign_ = false;
};

// What a playback thread reports once: its output is open, or why it could not be opened.
using ReadyReport = std::promise<std::expected<void, std::string>>;

// What a playback thread shares besides its mix: the clock its queue rule reads, where it
// publishes the queue length it asked the server for (ms), and how many underruns it has
// counted while playing (those at the longest length too).
struct PlaybackQueueReport {
  std::shared_ptr<const support::Clock> clock;
  std::shared_ptr<std::atomic<std::uint32_t>> length_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> underruns;
};

// How long the wait for room may take before it counts as the output having stalled: room
// comes every few ms as the server plays, so a wait of two and a half frames (10 ms each)
// is the server not playing, not its pace.
inline constexpr std::chrono::milliseconds OUTPUT_STALL{25};
// Room on the server's queue, in bytes, that the mixer waits for before it mixes the next
// frame: half of one (5 ms).
inline constexpr std::size_t MIX_ROOM_BYTES = MIX_SAMPLES * sizeof(float) / 2;

// The playback thread's body: opens the output, reports, then, each time the server has
// room for MIX_ROOM_BYTES, mixes one frame and writes it, until stop is set; reconnects
// once a second after a failed write, and realigns the mix after the reconnect (and, as
// request_underrun_realign says, after an underrun or an OUTPUT_STALL while playing). The
// queue length follows PlaybackQueueRule: "[RECEIVER] Output {} underran; playback queue now {} ms" at info on
// every growth.
void run_mixer(MixSource source, std::optional<std::string> sink, std::shared_ptr<std::atomic<bool>> stop,
               ReadyReport ready, PlaybackOpener open, PlaybackQueueReport queue);

}  // namespace quorbel::audio
