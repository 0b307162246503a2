#pragma once
// How much audio an output keeps queued on the sound server. A short queue keeps the
// delay low; a queue that ran dry played silence. So the queue opens short, grows a step
// each time the server reports that it ran dry, and gives a little back after a long
// quiet spell, so a machine that stalls now and then pays for it only while it does.
// The rule knows nothing of the server: it is told of underruns and asked as time
// passes, with the time given, so it can be checked on a virtual clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/io/playback_stream.hpp"
#include "support/clock.hpp"

namespace quorbel::audio {

inline constexpr std::uint32_t PLAYBACK_QUEUE_MAX_MS = 60;
inline constexpr std::uint32_t PLAYBACK_QUEUE_GROW_MS = 10;
inline constexpr std::uint32_t PLAYBACK_QUEUE_SHRINK_MS = 5;
inline constexpr std::chrono::seconds PLAYBACK_QUEUE_QUIET{60};

class PlaybackQueueRule {
 public:
  // Opens at the shortest length, quiet since start.
  explicit PlaybackQueueRule(support::Instant start);

  std::uint32_t length_ms() const { return length_ms_; }

  // The server ran dry at now: the new length, or nothing when it is already the longest
  // (the quiet spell starts again all the same).
  std::optional<std::uint32_t> underrun(support::Instant now);

  // Time has come to now without an underrun: the new length when a whole quiet spell has
  // passed since the last underrun or the last shortening, else nothing.
  std::optional<std::uint32_t> quiet(support::Instant now);

 private:
  std::uint32_t length_ms_ = PLAYBACK_QUEUE_MIN_MS;
  support::Instant quiet_since_;
};

}  // namespace quorbel::audio
