#pragma once
// The stored configuration of a sender endpoint, as the settings file and the UI write it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "audio/records/endpoint_records.hpp"
#include "audio/signal/channels.hpp"
#include "support/text/json.hpp"

namespace quorbel::audio {

struct SenderEndpointConfig {
  std::string id = new_sender_id();
  std::string label = "Sender";
  std::optional<std::string> target_ip;
  std::optional<std::string> target_hostname;        // for the UI only
  std::optional<std::string> target_endpoint_id;     // the destination receiver
  std::optional<std::string> target_endpoint_label;  // for the UI only
  std::optional<std::string> input_device_id;
  ChannelMode channels = ChannelMode::Auto;
  bool use_manual_ip = false;
  bool auto_start = false;  // read by the UI only
  float volume = 1.0f;

  bool operator==(const SenderEndpointConfig&) const = default;

  static constexpr auto json_fields() {
    namespace json = support::json;
    using R = SenderEndpointConfig;
    return std::make_tuple(
        json::field("id", &R::id), json::field("label", &R::label), json::field("target_ip", &R::target_ip),
        json::field("target_hostname", &R::target_hostname), json::field("target_endpoint_id", &R::target_endpoint_id),
        json::field("target_endpoint_label", &R::target_endpoint_label),
        json::field("input_device_id", &R::input_device_id), json::field("channels", &R::channels),
        json::field("use_manual_ip", &R::use_manual_ip), json::field("auto_start", &R::auto_start),
        json::field("volume", &R::volume));
  }
};

// Readers of stored or UI-sent configurations: missing keys take a fresh default record's
// values (a new id, label "Sender"), unknown keys are skipped, nothing is clamped. From
// text, a key given twice fails. Errors name "struct SenderEndpointConfig".
std::expected<SenderEndpointConfig, std::string> read_sender_config(const support::json::Json& value);
std::expected<SenderEndpointConfig, std::string> read_sender_config_text(std::string_view text);
std::expected<std::vector<SenderEndpointConfig>, std::string> read_sender_configs(const support::json::Json& value);
std::expected<std::vector<SenderEndpointConfig>, std::string> read_sender_configs_text(std::string_view text);

}  // namespace quorbel::audio
