#pragma once
// settings.json: what the web UI needs to rebuild its screen (the stream set-up and where
// the canvas nodes stand). The backend reads it whole and replaces it whole; it does not
// interpret it. Also the one-time move of an older installation's configuration directory.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "audio/receiver/receiver_config.hpp"
#include "audio/sender/sender_config.hpp"
#include "support/text/json.hpp"

namespace quorbel::app {
class App;
}

namespace quorbel::app::settings {

inline constexpr std::string_view SETTINGS_FILE = "settings.json";
// Older installations' directory names, looked for in this order.
inline constexpr std::string_view LEGACY_DIRS[] = {"dev.kovadel.quorbel", "com.app.tolvek"};

struct CanvasPosition {
  double x = 0;
  double y = 0;
  bool operator==(const CanvasPosition&) const = default;
};

struct AppSettings {
  std::vector<audio::SenderEndpointConfig> senders;
  std::vector<audio::ReceiverEndpointConfig> receivers;
  std::map<std::string, CanvasPosition> canvas_layout;  // sorted by key, byte order
  bool operator==(const AppSettings&) const = default;
};

// Readers. From a parsed value (the `settings` argument of save_settings) or from text
// (the file: a key given twice fails, except inside canvas_layout where the last wins).
std::expected<AppSettings, std::string> read_settings(const support::json::Json& value);
std::expected<AppSettings, std::string> read_settings_text(std::string_view text);
std::expected<CanvasPosition, std::string> read_position(const support::json::Json& value);

support::json::Json to_json(const AppSettings& settings);
// The file's layout: two-space indent, no final newline.
std::string to_pretty_text(const AppSettings& settings);

// <config dir>/settings.json, or "Failed to resolve app config dir: {}".
std::expected<std::filesystem::path, std::string> settings_path(const App& app);

// A missing file gives the defaults; one that cannot be read (not a regular file, no
// permission) fails and is left alone; one that does not parse (not UTF-8 included) is
// set aside and gives the defaults.
std::expected<AppSettings, std::string> load(const App& app);
std::expected<AppSettings, std::string> load_path(const std::filesystem::path& path);
std::expected<void, std::string> save(const App& app, const AppSettings& settings);
std::expected<void, std::string> save_path(const std::filesystem::path& path, const AppSettings& settings);

// Moves the first legacy directory into place when the current one is missing. Never fails.
void migrate_config_dir(const App& app);
void migrate_config_dir_at(const std::filesystem::path& config_dir);

}  // namespace quorbel::app::settings
