#pragma once
// What the page posts to the command bridge: an object with a command name and its
// arguments, as the JSON text the web view hands over. Kept apart from the web view so
// the reading of page input can be tested and fuzzed without a display.

#include <expected>
#include <string>
#include <string_view>

#include "support/text/json.hpp"

namespace quorbel::shell {

struct BridgeMessage {
  std::string command;
  support::json::Json args;  // an object; an absent or null "args" is the empty object
};

// Reads one posted message. Fails with a text when the message is not a JSON object or
// its "command" is not a string; any other "args" value is handed on as it is (the command
// reader then finds none of its keys in it).
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view json_text);

// The text the page's promise receives: {"ok":<reply>} for a value (the reply is JSON
// text, written compact by the command layer) or {"err":"<text>"} for an error.
std::string reply_envelope_ok(std::string_view reply_json);
std::string reply_envelope_err(std::string_view text);

}  // namespace quorbel::shell
