#pragma once
// What the command bodies share: locking a state, handing a body to the blocking pool, and
// turning an outcome into the reply.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands/routing/reply.hpp"
#include "app/commands/args.hpp"
#include "app/commands/handlers.hpp"
#include "i18n/i18n.hpp"
#include "app/app.hpp"
#include "support/text/json.hpp"

namespace quorbel::app::commands {

// No value: the reply is null.
struct Null {};

// What a command replies with, already rendered.
struct Rendered {
  std::string json;
};

// The state's lock, or "Lock error: {}".
template <typename T>
std::expected<typename support::Guarded<T>::Guard, std::string> lock(support::Guarded<T>& state) {
  auto guard = state.lock();
  if (!guard) return std::unexpected("Lock error: " + guard.error());
  return guard;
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

}  // namespace quorbel::app::commands
