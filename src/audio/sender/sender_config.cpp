#include "audio/sender/sender_config.hpp"

namespace quorbel::audio {

namespace {
constexpr const char* RECORD = "SenderEndpointConfig";
}

std::expected<SenderEndpointConfig, std::string> read_sender_config(const support::json::Json& value) {
  return detail::read_named<SenderEndpointConfig>(value, RECORD);
}

std::expected<SenderEndpointConfig, std::string> read_sender_config_text(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed) return std::unexpected(fmt::format("struct {}: {}", RECORD, parsed.error()));
  return read_sender_config(*parsed);
}

std::expected<std::vector<SenderEndpointConfig>, std::string> read_sender_configs(const support::json::Json& value) {
  return detail::read_named_list<SenderEndpointConfig>(value, RECORD);
}

std::expected<std::vector<SenderEndpointConfig>, std::string> read_sender_configs_text(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed) return std::unexpected(fmt::format("struct {}: {}", RECORD, parsed.error()));
  return read_sender_configs(*parsed);
}

}  // namespace quorbel::audio
