#pragma once
// What the command bodies share: locking a state, reaching the input service, handing a
// body to the blocking pool, and turning an outcome into the reply.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/devices.hpp"
#include "app/commands.hpp"
#include "app/commands/args.hpp"
#include "i18n/i18n.hpp"
#include "app/app.hpp"
#include "support/json.hpp"

namespace quorbel::app::commands {

// No value: the reply is null.
struct Null {};

// What a command replies with, already rendered.
struct Rendered {
  std::string json;
};

std::string unavailable_text();

// The state's lock, or "Lock error: {}".
template <typename T>
std::expected<typename support::Guarded<T>::Guard, std::string> lock(support::Guarded<T>& state) {
  auto guard = state.lock();
  if (!guard) return std::unexpected("Lock error: " + guard.error());
  return guard;
}

// Runs op on the input service under the InputState lock. op returns expected<V, string>.
template <typename Op>
auto with_input(App& app, Op&& op) -> decltype(op(std::declval<input::InputService&>())) {
  auto guard = lock(*app.input);
  if (!guard) return std::unexpected(guard.error());
  auto& service = **guard;
  if (!service) return std::unexpected(unavailable_text());
  return op(*service);
}

// ---- Rendering ---------------------------------------------------------------------------

inline std::string render(const Null&) { return "null"; }
inline std::string render(const Rendered& value) { return value.json; }
template <typename V>
std::string render(const V& value) {
  return support::json::to_compact(support::json::write(value));
}

template <typename V>
CommandResult to_result(std::expected<V, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return render(*outcome);
}

// ---- The blocking hop ----------------------------------------------------------------------

// Runs body on the blocking pool; `then` gets its value or error text on the async pool
// (the pool's failure text when the body threw or was cancelled).
template <typename V>
void off_main(App& app, std::function<std::expected<V, std::string>()> body,
              std::function<void(std::expected<V, std::string>)> then) {
  using Outcome = std::expected<V, std::string>;
  app.blocking_pool().submit<Outcome>(std::move(body), app.async_pool(),
                                      [then = std::move(then)](std::expected<Outcome, std::string> outcome) {
                                        if (!outcome) {
                                          then(std::unexpected(std::move(outcome.error())));
                                        } else {
                                          then(std::move(*outcome));
                                        }
                                      });
}

// Runs body on the blocking pool and replies with its outcome.
template <typename V>
void off_main_reply(App& app, std::function<std::expected<V, std::string>()> body, Reply reply) {
  off_main<V>(app, std::move(body),
              [reply = std::move(reply)](std::expected<V, std::string> outcome) { reply(to_result(std::move(outcome))); });
}

// ---- Records of the replies ------------------------------------------------------------------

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

struct PlatformInfo {
  std::string platform = "linux";
  bool is_desktop = true;
  bool supports_virtual_mic = true;
  bool supports_playback_capture = false;
  bool needs_runtime_permissions = false;
  bool input_host = true;
  bool input_capture = true;
  bool input_receive = true;
  // False while no desktop tray shows the icon (the window then minimises on close).
  bool tray_visible = true;
  static constexpr auto json_fields() {
    using support::json::field;
    using R = PlatformInfo;
    return std::make_tuple(field("platform", &R::platform), field("is_desktop", &R::is_desktop),
                           field("supports_virtual_mic", &R::supports_virtual_mic),
                           field("supports_playback_capture", &R::supports_playback_capture),
                           field("needs_runtime_permissions", &R::needs_runtime_permissions),
                           field("input_host", &R::input_host), field("input_capture", &R::input_capture),
                           field("input_receive", &R::input_receive), field("tray_visible", &R::tray_visible));
  }
};

// Sender lock, then hub lock.
std::expected<StreamInfo, std::string> stream_info(App& app);
// Nothing, or "Invalid IP address: {}".
std::expected<void, std::string> validate_ip(const std::string& text);

// ---- The handlers ------------------------------------------------------------------------------

// A command that runs on the UI thread answers before it returns; a blocking one is
// called on an async-pool thread and answers when its body is done.
using Handler = void (*)(App& app, const Json& args, Reply& reply);

struct CommandEntry {
  const char* name;
  Handler handler;
  bool blocking;
};

// The table, in the order the UI's reference lists it: 39 entries.
const std::vector<CommandEntry>& command_table();

// The groups fill the table.
void add_stream_commands(std::vector<CommandEntry>& table);
void add_input_commands(std::vector<CommandEntry>& table);

}  // namespace quorbel::app::commands
