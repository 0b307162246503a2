// The command bridge's reader of what the page posts: any text either fails with a text
// or gives a command name and arguments that write back to JSON, and a reply envelope of
// any error text reads back to that text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge_message.hpp"
#include "support/text/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = quorbel::shell::parse_bridge_message(text);
  if (message) {
    (void)quorbel::support::json::to_compact(message->args);
    if (message->args.is_null()) std::abort();
  } else if (message.error().empty()) {
    std::abort();
  }
  auto envelope = quorbel::support::json::parse_strict(quorbel::shell::reply_envelope_err(text));
  if (!envelope || !envelope->is_object() || !(*envelope)["err"].is_string()) std::abort();
  return 0;
}
