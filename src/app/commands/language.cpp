// The language command: the texts of the backend and of the tray follow the page's choice.

#include "app/commands/common.hpp"
#include "app/tray_menu.hpp"

namespace quorbel::app::commands {

void set_language(App& app, const Json& args, Reply& reply) {
  auto language = arg<std::string>(args, "set_language", "language");
  if (!language) return reply(std::unexpected(language.error()));
  i18n::set_language(*language);
  tray_menu::update_language(app);
  reply(render(Null{}));
}

}  // namespace quorbel::app::commands
