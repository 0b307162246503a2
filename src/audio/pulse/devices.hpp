#pragma once
// The sound server's capture and playback devices as the UI lists them, the device ids
// that endpoint configurations store, and the channel count of a capture source.
//
// Device ids: "default" (the server's default source or sink), "pulse:" + source name,
// "pulse_sink:" + sink name.
//
// Every query opens its own short connection to the PulseAudio server on the calling
// thread and closes it before returning, so calls may run on several threads at once.
// No query waits on the server for more than a few seconds: a server that accepts the
// connection but never answers gives the same result as no server.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/text/json.hpp"

namespace quorbel::audio {

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_loopback = false;

  bool operator==(const AudioDevice&) const = default;

  static constexpr auto json_fields() {
    namespace json = support::json;
    return std::make_tuple(json::field("id", &AudioDevice::id), json::field("name", &AudioDevice::name),
                           json::field("is_loopback", &AudioDevice::is_loopback));
  }
};

// The entry for the server's default device, named in the current UI language.
AudioDevice default_device();

// The name after "prefix:" in id; "Invalid {prefix} device ID: {id}" unless id has a colon,
// the text before the first colon is exactly prefix and something follows it.
std::expected<std::string, std::string> parse_prefixed_id(std::string_view id, std::string_view prefix);

// The PulseAudio source name of a capture device id: nothing for an absent id or
// "default" (the server's default source), else parse_prefixed_id(id, "pulse").
std::expected<std::optional<std::string>, std::string> pulse_source_name(const std::optional<std::string>& id);

// The PulseAudio sink name of a playback device id other than the default:
// parse_prefixed_id(id, "pulse_sink").
std::expected<std::string, std::string> pulse_sink_name(const std::string& id);

// Whether a source records what another device plays: the monitor of a sink, a name
// containing ".monitor", or a shown name containing "monitor" in any letter case.
bool is_loopback_source(bool monitor_of_sink, std::string_view name, std::string_view shown_name);

// The capture devices: the default entry first, then every source in the server's order.
// Never fails: without a server the default entry alone, after an error log line.
std::vector<AudioDevice> list_input_devices();

// The playback devices: the default entry first, then every sink.
std::vector<AudioDevice> list_output_devices();

// The channel count of a source (the default source when no name is given); nothing when
// the server cannot be asked or reports no such source.
std::optional<std::uint8_t> pulse_source_channels(const std::optional<std::string>& name);

}  // namespace quorbel::audio
