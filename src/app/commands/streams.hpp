#pragma once
// The stream information, which get_stream_info and sync_stream_configs reply with.

#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "audio/receiver/receiver_config.hpp"
#include "audio/sender/sender_manager.hpp"
#include "support/text/json.hpp"

namespace quorbel::app::commands {

struct StreamInfo {
  std::vector<audio::SenderEndpointInfo> senders;
  std::vector<audio::ReceiverEndpointInfo> receivers;
  std::uint64_t inbound_sessions = 0;
  std::uint32_t latency_ms = 0;
  bool any_sender_running = false;
  bool any_receiver_running = false;
  static constexpr auto json_fields() {
    using support::json::field;
    using R = StreamInfo;
    return std::make_tuple(field("senders", &R::senders), field("receivers", &R::receivers),
                           field("inbound_sessions", &R::inbound_sessions), field("latency_ms", &R::latency_ms),
                           field("any_sender_running", &R::any_sender_running),
                           field("any_receiver_running", &R::any_receiver_running));
  }
};

// Sender lock, then hub lock.
std::expected<StreamInfo, std::string> stream_info(App& app);
// Nothing, or "Invalid IP address: {}".
std::expected<void, std::string> validate_ip(const std::string& text);

}  // namespace quorbel::app::commands
