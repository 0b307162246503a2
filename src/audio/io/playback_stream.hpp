#pragma once
// What the receiver's mixer plays into: a playback stream that the sound server empties at
// the pace of play, the opener the mixer reopens it with, and the sinks that output device
// ids name. The receiver knows nothing else of the server, whose devices and streams live
// in audio/pulse; tests drive it with a fake server.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorbel::audio {

// The shortest queue an output keeps on the server, in ms: every stream opens with it, and
// the queue rule (audio/signal/playback_queue.hpp) grows from it.
inline constexpr std::uint32_t PLAYBACK_QUEUE_MIN_MS = 20;

// Stereo frames in ms of audio at 48 kHz.
constexpr std::size_t playback_frames_for_ms(std::uint32_t ms) { return static_cast<std::size_t>(ms) * 48u; }

// One open playback stream: 48 kHz, 2 channels, f32 little-endian, opened with a queue of
// PLAYBACK_QUEUE_MIN_MS.
class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
  // Blocks until the server has room, then hands it all the bytes at once (what goes
  // beyond its room waits in its queue); the library's error text on failure.
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
  // Blocks until the server would take this many bytes at once, so that a write of them
  // that follows does not wait; the library's error text on failure.
  virtual std::expected<void, std::string> wait_room(std::size_t bytes) = 0;
  // Waits until what was written has played; the outcome does not matter to anyone.
  virtual void drain() = 0;
  // Asks the server to keep this many stereo frames queued from now on, on the stream as
  // it is (it is never reopened for it); returns once the server has answered.
  virtual std::expected<void, std::string> set_target_frames(std::size_t frames) = 0;
  // The target length the server granted, in stereo frames, when it says.
  virtual std::optional<std::size_t> granted_target_frames() = 0;
  // How often the server found the queue empty since the last call.
  virtual std::uint32_t take_underruns() = 0;
};

using PlaybackStreamPtr = std::unique_ptr<PlaybackStream>;
// Opens a stream on a sink, or on the server's default sink for none.
using PlaybackOpener =
    std::function<std::expected<PlaybackStreamPtr, std::string>(const std::optional<std::string>& sink)>;

// What a receiver is handed to play through: the sound server's playback devices. Each may
// be called from any of the receiver's threads.
struct PlaybackDevices {
  // The sink a stored output device id names, or an error text for an id that cannot name
  // a sink of this server. Not asked about the default output (no id, "" or "default").
  std::function<std::expected<std::string, std::string>(const std::string& device_id)> sink_of;
  PlaybackOpener open;
};

}  // namespace quorbel::audio
