// Start-at-login commands: whether the login entry exists, and writing or removing it. None
// takes arguments; the table runs them one at a time, in the order the page sent them.

#include "app/commands/common.hpp"
#include "app/autostart.hpp"

namespace quorbel::app::commands {

void autostart_is_enabled(App& app, const Json&, Reply& reply) {
  auto enabled = autostart::is_enabled(app);
  if (!enabled) return reply(std::unexpected(enabled.error()));
  reply(std::string(*enabled ? "true" : "false"));
}

void autostart_enable(App& app, const Json&, Reply& reply) {
  auto done = autostart::enable(app);
  if (!done) return reply(std::unexpected(done.error()));
  reply(std::string("null"));
}

void autostart_disable(App& app, const Json&, Reply& reply) {
  auto done = autostart::disable(app);
  if (!done) return reply(std::unexpected(done.error()));
  reply(std::string("null"));
}

}  // namespace quorbel::app::commands
