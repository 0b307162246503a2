#pragma once
// What the sender's capture loop records from: a capture stream that hands over audio in
// the format it was opened with, and the capture devices it is opened on. The loop knows
// nothing else of the sound server, whose devices and streams live in audio/pulse; tests
// drive it with a fake server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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

// What a sender is handed to record through: the sound server's capture devices, asked in
// this order for every session. Each may be called from the sender's thread at any time.
struct CaptureDevices {
  // The source a stored capture device id names: none for the server's default source; an
  // error text for an id that cannot name a source of this server.
  std::function<std::expected<std::optional<std::string>, std::string>(const std::optional<std::string>& device_id)>
      source_of;
  // The channel count of a source (none: the default source); none when the server cannot
  // say.
  std::function<std::optional<unsigned>(const std::optional<std::string>& source)> channels_of;
  // A stream of format on a source (none: the default source), or the error text.
  std::function<std::expected<CaptureStreamPtr, std::string>(const std::optional<std::string>& source,
                                                              const CaptureFormat& format)>
      open;
};

}  // namespace quorbel::audio
