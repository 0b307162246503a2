#include "shell/bridge_message.hpp"

namespace quorbel::shell {

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view json_text) {
  auto parsed = support::json::parse_strict(json_text);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(std::string("Bridge message is not an object"));
  }
  auto command = parsed->find("command");
  if (command == parsed->end() || !command->is_string()) {
    return std::unexpected(std::string("Bridge message has no command name (a string)"));
  }
  BridgeMessage message;
  message.command = command->get<std::string>();
  auto args = parsed->find("args");
  if (args == parsed->end() || args->is_null()) {
    message.args = support::json::Json::object();
  } else {
    message.args = std::move(*args);
  }
  return message;
}

std::string reply_envelope_ok(std::string_view reply_json) {
  std::string out = "{\"ok\":";
  out += reply_json.empty() ? std::string_view("null") : reply_json;
  out += '}';
  return out;
}

std::string reply_envelope_err(std::string_view text) {
  support::json::Json envelope = support::json::Json::object();
  envelope["err"] = std::string(text);
  return support::json::to_compact(envelope);
}

}  // namespace quorbel::shell
