#include "audio/signal/playback_queue.hpp"

#include <algorithm>

namespace quorbel::audio {

PlaybackQueueRule::PlaybackQueueRule(support::Instant start) : quiet_since_(start) {}

std::optional<std::uint32_t> PlaybackQueueRule::underrun(support::Instant now) {
  quiet_since_ = now;
  if (length_ms_ >= PLAYBACK_QUEUE_MAX_MS) return std::nullopt;
  length_ms_ = std::min(length_ms_ + PLAYBACK_QUEUE_GROW_MS, PLAYBACK_QUEUE_MAX_MS);
  return length_ms_;
}

std::optional<std::uint32_t> PlaybackQueueRule::quiet(support::Instant now) {
  if (now - quiet_since_ < PLAYBACK_QUEUE_QUIET) return std::nullopt;
  // At the shortest length there is nothing to give back; the spell is simply over.
  quiet_since_ = now;
  if (length_ms_ <= PLAYBACK_QUEUE_MIN_MS) return std::nullopt;
  length_ms_ = std::max(length_ms_ - PLAYBACK_QUEUE_SHRINK_MS, PLAYBACK_QUEUE_MIN_MS);
  return length_ms_;
}

}  // namespace quorbel::audio
