// Settings-file commands: the page's saved senders, receivers and canvas layout.

#include "app/commands/common.hpp"
#include "app/settings.hpp"

namespace quorbel::app::commands {

void get_settings(App& app, const Json&, Reply& reply) {
  auto loaded = settings::load(app);
  if (!loaded) return reply(std::unexpected(loaded.error()));
  reply(support::json::to_compact(settings::to_json(*loaded)));
}

void save_settings(App& app, const Json& args, Reply& reply) {
  auto value = record(args, "save_settings", "settings", settings::read_settings);
  if (!value) return reply(std::unexpected(value.error()));
  auto saved = settings::save(app, *value);
  if (!saved) return reply(std::unexpected(saved.error()));
  reply(render(Null{}));
}

}  // namespace quorbel::app::commands
