#include "audio/pulse/devices.hpp"

#include <pulse/introspect.h>
#include <pulse/operation.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "audio/pulse/session.hpp"
#include "i18n/i18n.hpp"
#include "support/log.hpp"

namespace quorbel::audio {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get("quorbel_lib::audio::devices::linux");
  return instance;
}

constexpr const char* ENUM_CLIENT = "quorbel-device-enum";
constexpr const char* SOURCE_INFO_CLIENT = "quorbel-source-info";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct ListState {
  std::vector<AudioDevice>* out;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* state = static_cast<ListState*>(userdata);
  // End of the list (eol > 0) or a server error (eol < 0): entries so far are kept; the
  // operation's own state tells the waiter that it ended.
  if (eol != 0 || info == nullptr) return;
  std::string name = info->name != nullptr ? info->name : "";
  std::string shown = info->description != nullptr ? info->description : "Unknown";
  bool monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  state->out->push_back(AudioDevice{"pulse:" + name, shown, is_loopback_source(monitor, name, shown)});
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* state = static_cast<ListState*>(userdata);
  if (eol != 0 || info == nullptr) return;
  std::string name = info->name != nullptr ? info->name : "";
  std::string shown = info->description != nullptr ? info->description : "Unknown";
  state->out->push_back(AudioDevice{"pulse_sink:" + name, shown, false});
}

struct ChannelsState {
  std::optional<std::uint8_t> channels;
};

void on_source_channels(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* state = static_cast<ChannelsState*>(userdata);
  if (eol != 0 || info == nullptr) return;
  state->channels = info->sample_spec.channels;
}

}  // namespace

AudioDevice default_device() {
  return AudioDevice{"default", i18n::tr("System Default", "Padrão do sistema"), false};
}

std::expected<std::string, std::string> parse_prefixed_id(std::string_view id, std::string_view prefix) {
  auto colon = id.find(':');
  if (colon != std::string_view::npos && id.substr(0, colon) == prefix && colon + 1 < id.size()) {
    return std::string(id.substr(colon + 1));
  }
  return std::unexpected(fmt::format("Invalid {} device ID: {}", prefix, id));
}

std::expected<std::optional<std::string>, std::string> pulse_source_name(const std::optional<std::string>& id) {
  if (!id || *id == "default") return std::optional<std::string>{};
  auto name = parse_prefixed_id(*id, "pulse");
  if (!name) return std::unexpected(name.error());
  return std::optional<std::string>(std::move(*name));
}

std::expected<std::string, std::string> pulse_sink_name(const std::string& id) {
  return parse_prefixed_id(id, "pulse_sink");
}

bool is_loopback_source(bool monitor_of_sink, std::string_view name, std::string_view shown_name) {
  return monitor_of_sink || name.find(".monitor") != std::string_view::npos ||
         lower(shown_name).find("monitor") != std::string::npos;
}

namespace {

// The default entry followed by what the server lists under `what` ("sources", "sinks").
// A failure is logged and keeps the entries received so far.
std::vector<AudioDevice> list_devices(std::string_view what, pa_operation* (*start)(pa_context*, ListState*)) {
  std::vector<AudioDevice> result{default_device()};
  auto session = PulseSession::connect(ENUM_CLIENT);
  if (!session) {
    logger()->error("Failed to list PulseAudio {}: {}", what, session.error());
    return result;
  }
  ListState state{&result};
  if (!session->run_operation([&] { return start(session->context(), &state); })) {
    logger()->error("Failed to list PulseAudio {}: {}", what, "the server did not finish the list");
  }
  return result;
}

}  // namespace

std::vector<AudioDevice> list_input_devices() {
  return list_devices("sources", [](pa_context* context, ListState* state) {
    return pa_context_get_source_info_list(context, on_source, state);
  });
}

std::vector<AudioDevice> list_output_devices() {
  return list_devices("sinks", [](pa_context* context, ListState* state) {
    return pa_context_get_sink_info_list(context, on_sink, state);
  });
}

std::optional<std::uint8_t> pulse_source_channels(const std::optional<std::string>& name) {
  auto session = PulseSession::connect(SOURCE_INFO_CLIENT);
  if (!session) return std::nullopt;
  ChannelsState state;
  std::string wanted = name ? *name : std::string("@DEFAULT_SOURCE@");
  session->run_operation([&] {
    return pa_context_get_source_info_by_name(session->context(), wanted.c_str(), on_source_channels, &state);
  });
  return state.channels;
}

}  // namespace quorbel::audio
