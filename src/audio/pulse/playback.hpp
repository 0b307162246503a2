#pragma once
// The receiver's output on the sound server: the playback stream its mixer plays into, and
// the server's playback devices as a receiver is handed them.

#include <expected>
#include <optional>
#include <string>

#include "audio/io/playback_stream.hpp"

namespace quorbel::audio {

// The sound server's playback stream, its connection run on the thread that plays into
// it, so that its queue length can be changed in place and its underruns heard of. The target
// length starts at PLAYBACK_QUEUE_MIN_MS, the rest of the buffer attributes are left to
// the server. "Invalid PulseAudio sample spec" or "Failed to create PulseAudio playback
// stream: {}".
std::expected<PlaybackStreamPtr, std::string> open_pulse_playback(const std::optional<std::string>& sink);
// The same on a given server address (as PULSE_SERVER takes it) instead of the default.
PlaybackOpener pulse_playback_on(std::optional<std::string> server);
// The playback devices of the default server, or of a given one: sinks named by
// pulse_sink_name, streams opened as above.
PlaybackDevices pulse_playback_devices(std::optional<std::string> server = std::nullopt);

}  // namespace quorbel::audio
