#pragma once
// The records of receiver endpoints: the stored configuration and the status the UI polls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "audio/records/endpoint_records.hpp"
#include "support/text/json.hpp"

namespace quorbel::audio {

struct ReceiverEndpointConfig {
  std::string id = new_receiver_id();
  std::string label = "Receiver";
  // Absent or empty selects the default output.
  std::optional<std::string> output_device_id;
  // Read by the UI only.
  bool auto_start = false;
  float volume = 1.0f;

  bool operator==(const ReceiverEndpointConfig&) const = default;

  static constexpr auto json_fields() {
    namespace json = support::json;
    using R = ReceiverEndpointConfig;
    return std::make_tuple(json::field("id", &R::id), json::field("label", &R::label),
                           json::field("output_device_id", &R::output_device_id),
                           json::field("auto_start", &R::auto_start), json::field("volume", &R::volume));
  }
};

// One stream arriving at a receiver endpoint. sender_id and sender_label are both present
// once the sender has identified itself, both absent before.
struct InboundStreamInfo {
  std::string peer_ip;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_label;

  bool operator==(const InboundStreamInfo&) const = default;

  static constexpr auto json_fields() {
    namespace json = support::json;
    using R = InboundStreamInfo;
    return std::make_tuple(json::field("peer_ip", &R::peer_ip), json::field("sender_id", &R::sender_id),
                           json::field("sender_label", &R::sender_label));
  }
};

struct ReceiverEndpointInfo {
  std::string id;
  std::string label;
  std::optional<std::string> output_device_id;
  bool auto_start = false;
  float volume = 1.0f;
  bool running = false;
  std::uint64_t inbound_sessions = 0;
  std::vector<InboundStreamInfo> inbound_streams;
  std::uint32_t latency_ms = 0;

  bool operator==(const ReceiverEndpointInfo&) const = default;

  static constexpr auto json_fields() {
    namespace json = support::json;
    using R = ReceiverEndpointInfo;
    return std::make_tuple(json::field("id", &R::id), json::field("label", &R::label),
                           json::field("output_device_id", &R::output_device_id),
                           json::field("auto_start", &R::auto_start), json::field("volume", &R::volume),
                           json::field("running", &R::running), json::field("inbound_sessions", &R::inbound_sessions),
                           json::field("inbound_streams", &R::inbound_streams),
                           json::field("latency_ms", &R::latency_ms));
  }
};

// Readers of stored or UI-sent configurations: missing keys take a fresh default record's
// values (a new id), unknown keys are skipped, nothing is clamped. From text, a key given
// twice fails. Errors name "struct ReceiverEndpointConfig".
std::expected<ReceiverEndpointConfig, std::string> read_receiver_config(const support::json::Json& value);
std::expected<ReceiverEndpointConfig, std::string> read_receiver_config_text(std::string_view text);
std::expected<std::vector<ReceiverEndpointConfig>, std::string> read_receiver_configs(const support::json::Json& value);
std::expected<std::vector<ReceiverEndpointConfig>, std::string> read_receiver_configs_text(std::string_view text);

}  // namespace quorbel::audio
