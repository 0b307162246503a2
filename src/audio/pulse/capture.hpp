#pragma once
// The sender's capture stream on the sound server, and the server's capture devices as a
// sender is handed them.

#include <expected>
#include <optional>
#include <string>

#include "audio/io/capture_stream.hpp"

namespace quorbel::audio {

// A record stream of format on source, the server's default source for none, asking the
// server for pieces of format.fragment_frames and leaving the rest of the buffer to it.
// "Invalid PulseAudio sample spec" or "Failed to create PulseAudio capture stream: {}".
std::expected<CaptureStreamPtr, std::string> open_pulse_capture(const std::optional<std::string>& source,
                                                                const CaptureFormat& format);

// The default server's capture devices: sources named by pulse_source_name, their channel
// counts by pulse_source_channels, streams by open_pulse_capture.
CaptureDevices pulse_capture_devices();

}  // namespace quorbel::audio
