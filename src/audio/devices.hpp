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

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.hpp"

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

// Whether a source records what another device plays: the monitor of a sink, a name
// containing ".monitor", or a shown name containing "monitor" in any letter case.
bool is_loopback_source(bool monitor_of_sink, std::string_view name, std::string_view shown_name);

// How long one query waits on the sound server at most, for connecting and for each request.
inline constexpr std::chrono::milliseconds PULSE_QUERY_TIMEOUT{3000};

// A standard main loop with a context connected through it to the default server.
// Destroying it disconnects the context and frees both.
class PulseSession {
 public:
  // A ready session; "Failed to create PulseAudio mainloop", "Failed to create PulseAudio
  // context", "Failed to connect to PulseAudio: {}", "PulseAudio context failed to
  // connect" or, when the server does not answer within timeout, "Timed out connecting to
  // PulseAudio".
  static std::expected<PulseSession, std::string> connect(const std::string& client_name,
                                                          std::chrono::milliseconds timeout = PULSE_QUERY_TIMEOUT);
  PulseSession(PulseSession&& other) noexcept;
  PulseSession& operator=(PulseSession&& other) noexcept;
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;
  ~PulseSession();

  pa_context* context() const { return context_; }

  // Runs the main loop until done() is true or the time is up; false on time-out or when
  // the main loop fails.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Runs one request to its end: start() issues it and returns its operation (nullptr
  // when it could not be issued). True when the request ended, false when it could not be
  // issued, the connection broke or the time ran out (it is then cancelled).
  bool run_operation(const std::function<pa_operation*()>& start,
                     std::chrono::milliseconds timeout = PULSE_QUERY_TIMEOUT);

 private:
  PulseSession() = default;
  void close();
  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The capture devices: the default entry first, then every source in the server's order.
// Never fails: without a server the default entry alone, after an error log line.
std::vector<AudioDevice> list_input_devices();

// The playback devices: the default entry first, then every sink.
std::vector<AudioDevice> list_output_devices();

// The channel count of a source (the default source when no name is given); nothing when
// the server cannot be asked or reports no such source.
std::optional<std::uint8_t> pulse_source_channels(const std::optional<std::string>& name);

}  // namespace quorbel::audio
