#include "settings.hpp"

#include "lib.hpp"

namespace quorbel::app::settings {

void migrate_config_dir(const App& app) {
  const auto& dir = app.config_dir();
  if (dir) migrate_config_dir_at(*dir);
}

void migrate_config_dir_at(const std::filesystem::path&) {}

}  // namespace quorbel::app::settings
