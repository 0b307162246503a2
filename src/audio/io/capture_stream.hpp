#pragma once
// What the sender's capture loop records from: a capture stream that hands over audio in
// the format it was opened with. The loop knows nothing else of the sound server, whose
// stream lives in audio/pulse.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace quorbel::audio {

// A capture stream that delivers nothing for this long counts as a lost source (a source
// delivers a block every 10 ms; a hung sound server delivers nothing). While waiting, the
// stop and session flags are looked at every slice.
inline constexpr std::chrono::milliseconds CAPTURE_STALL_LIMIT{3000};
inline constexpr std::chrono::milliseconds CAPTURE_WAIT_SLICE{50};

// What a capture stream records: interleaved float32 little-endian samples.
struct CaptureFormat {
  std::uint32_t rate = 0;
  unsigned channels = 0;
  // The piece of audio, in frames, that the server is asked to hand over at a time.
  std::size_t fragment_frames = 0;
};

// One open capture stream, read by one thread.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Fills out with the next captured bytes. False when stop() turned true first; an error
  // text when the stream failed or no audio came for CAPTURE_STALL_LIMIT. While it waits,
  // stop() is looked at at least every CAPTURE_WAIT_SLICE.
  virtual std::expected<bool, std::string> read(std::span<std::uint8_t> out, const std::function<bool()>& stop) = 0;
};

using CaptureStreamPtr = std::unique_ptr<CaptureStream>;

}  // namespace quorbel::audio
