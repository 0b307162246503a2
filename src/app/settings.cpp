#include "app/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "app/app.hpp"
#include "support/files/files.hpp"
#include "support/log.hpp"
#include "support/net/sockets.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::app::settings {

namespace json = support::json;
using json::Json;

namespace {

const support::log::Logger& settings_logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib::settings");
  return l;
}

const support::log::Logger& app_logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib");
  return l;
}

constexpr std::string_view FIELD_NAMES[] = {"senders", "receivers", "canvas_layout"};

std::expected<double, std::string> read_coordinate(const Json& value) {
  auto read = json::read<double>(value);
  if (!read) return std::unexpected(read.error());
  return *read;
}

std::expected<std::map<std::string, CanvasPosition>, std::string> read_layout(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + json::describe(value) + ", expected a map");
  }
  std::map<std::string, CanvasPosition> layout;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto position = read_position(it.value());
    if (!position) return std::unexpected(it.key() + ": " + position.error());
    layout[it.key()] = *position;
  }
  return layout;
}

// Reads the member of one of the three fields into out.
std::expected<void, std::string> read_member(std::size_t index, const Json& value, AppSettings& out) {
  std::string name(FIELD_NAMES[index]);
  switch (index) {
    case 0: {
      auto senders = audio::read_sender_configs(value);
      if (!senders) return std::unexpected(name + ": " + senders.error());
      out.senders = std::move(*senders);
      return {};
    }
    case 1: {
      auto receivers = audio::read_receiver_configs(value);
      if (!receivers) return std::unexpected(name + ": " + receivers.error());
      out.receivers = std::move(*receivers);
      return {};
    }
    default: {
      auto layout = read_layout(value);
      if (!layout) return std::unexpected(name + ": " + layout.error());
      out.canvas_layout = std::move(*layout);
      return {};
    }
  }
}

std::string os_error(int error) { return support::net::errno_text(error); }

}  // namespace

std::expected<CanvasPosition, std::string> read_position(const Json& value) {
  CanvasPosition position;
  if (value.is_object()) {
    // Unlike the other records, a position has no default: both coordinates must be given.
    for (const char* key : {"x", "y"}) {
      auto it = value.find(key);
      if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
      auto coordinate = read_coordinate(*it);
      if (!coordinate) return std::unexpected(std::string(key) + ": " + coordinate.error());
      (key[0] == 'x' ? position.x : position.y) = *coordinate;
    }
    return position;
  }
  if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 2 elements");
    }
    auto x = read_coordinate(value[0]);
    if (!x) return std::unexpected("x: " + x.error());
    auto y = read_coordinate(value[1]);
    if (!y) return std::unexpected("y: " + y.error());
    return CanvasPosition{*x, *y};
  }
  return std::unexpected("invalid type: " + json::describe(value) + ", expected struct CanvasPosition");
}

std::expected<AppSettings, std::string> read_settings(const Json& value) {
  AppSettings out;
  if (value.is_object()) {
    for (std::size_t i = 0; i < std::size(FIELD_NAMES); ++i) {
      auto it = value.find(std::string(FIELD_NAMES[i]));
      if (it == value.end()) continue;
      if (auto read = read_member(i, *it, out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > std::size(FIELD_NAMES)) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected at most 3 elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto read = read_member(i, value[i], out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  return std::unexpected("invalid type: " + json::describe(value) + ", expected struct AppSettings");
}

std::expected<AppSettings, std::string> read_settings_text(std::string_view text) {
  // Inside canvas_layout (the object form's member, or the array form's third element)
  // a node written twice keeps its last position; everywhere else a repeat fails.
  const json::DuplicateRule layout_last_wins = [](const std::vector<std::string>& path) {
    return path.size() == 1 && (path[0] == "canvas_layout" || path[0] == "[2]");
  };
  auto parsed = json::parse_strict(text, layout_last_wins);
  if (!parsed) return std::unexpected(parsed.error());
  return read_settings(*parsed);
}

Json to_json(const AppSettings& settings) {
  Json out = Json::object();
  out["senders"] = json::write(settings.senders);
  Json receivers = Json::array();
  for (const auto& receiver : settings.receivers) receivers.push_back(json::write(receiver));
  out["receivers"] = std::move(receivers);
  Json layout = Json::object();
  for (const auto& [id, position] : settings.canvas_layout) {
    Json entry = Json::object();
    entry["x"] = position.x;
    entry["y"] = position.y;
    layout[id] = std::move(entry);
  }
  out["canvas_layout"] = std::move(layout);
  return out;
}

std::string to_pretty_text(const AppSettings& settings) { return json::to_pretty(to_json(settings)); }

std::expected<std::filesystem::path, std::string> settings_path(const App& app) {
  const auto& dir = app.config_dir();
  if (!dir) return std::unexpected("Failed to resolve app config dir: " + dir.error());
  return *dir / std::string(SETTINGS_FILE);
}

std::expected<AppSettings, std::string> load_path(const std::filesystem::path& path) {
  auto text = support::read_file(path, support::MAX_SETTINGS_FILE_BYTES);
  if (!text) {
    // Only a file that is not there means "nothing saved yet". Any other failure must not
    // give defaults: the UI would save them over the real file.
    if (text.error().missing()) return AppSettings{};
    return std::unexpected("Failed to read settings: " + text.error().text);
  }
  // Bytes that are not UTF-8 (a disk error, a binary written over the file) are a file
  // that does not parse: left in place, it would keep every later save from replacing it.
  std::expected<AppSettings, std::string> parsed = std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (support::utf8::is_valid(*text)) parsed = read_settings_text(*text);
  if (!parsed) {
    settings_logger()->warn("[SETTINGS] Unreadable {}: {}", path.string(), parsed.error());
    support::set_aside(path);
    return AppSettings{};
  }
  return parsed;
}

std::expected<AppSettings, std::string> load(const App& app) {
  auto path = settings_path(app);
  if (!path) return std::unexpected(path.error());
  return load_path(*path);
}

std::expected<void, std::string> save_path(const std::filesystem::path& path, const AppSettings& settings) {
  std::string bytes;
  try {
    bytes = to_pretty_text(settings);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize settings: ") + e.what());
  }
  auto written = support::write_atomic(path, bytes);
  if (!written) return std::unexpected("Failed to write settings: " + written.error());
  return {};
}

std::expected<void, std::string> save(const App& app, const AppSettings& settings) {
  auto path = settings_path(app);
  if (!path) return std::unexpected(path.error());
  return save_path(*path, settings);
}

void migrate_config_dir(const App& app) {
  const auto& dir = app.config_dir();
  if (dir) migrate_config_dir_at(*dir);
}

void migrate_config_dir_at(const std::filesystem::path& config_dir) {
  const auto parent = config_dir.parent_path();
  if (parent.empty()) return;
  struct stat info {};
  if (::stat(config_dir.c_str(), &info) == 0) return;
  for (std::string_view name : LEGACY_DIRS) {
    const auto candidate = parent / std::string(name);
    struct stat legacy {};
    // A link to a directory counts: stat follows it.
    if (::stat(candidate.c_str(), &legacy) != 0 || !S_ISDIR(legacy.st_mode)) continue;
    if (::rename(candidate.c_str(), config_dir.c_str()) == 0) {
      app_logger()->info("[APP] Moved settings from {}", candidate.string());
    } else {
      app_logger()->warn("[APP] Couldn't move settings from {}: {}", candidate.string(), os_error(errno));
    }
    return;
  }
}

}  // namespace quorbel::app::settings
