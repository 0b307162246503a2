#include "audio/receiver/receiver_config.hpp"

namespace quorbel::audio {

namespace {
constexpr const char* RECORD = "ReceiverEndpointConfig";
}

std::expected<ReceiverEndpointConfig, std::string> read_receiver_config(const support::json::Json& value) {
  return detail::read_named<ReceiverEndpointConfig>(value, RECORD);
}

std::expected<ReceiverEndpointConfig, std::string> read_receiver_config_text(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed) return std::unexpected(fmt::format("struct {}: {}", RECORD, parsed.error()));
  return read_receiver_config(*parsed);
}

std::expected<std::vector<ReceiverEndpointConfig>, std::string> read_receiver_configs(
    const support::json::Json& value) {
  return detail::read_named_list<ReceiverEndpointConfig>(value, RECORD);
}

std::expected<std::vector<ReceiverEndpointConfig>, std::string> read_receiver_configs_text(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed) return std::unexpected(fmt::format("struct {}: {}", RECORD, parsed.error()));
  return read_receiver_configs(*parsed);
}

}  // namespace quorbel::audio
