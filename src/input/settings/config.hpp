#pragma once
// The input settings the user chose (roles, controlled devices, hotkeys, trusted hosts,
// pointer speed, clipboard sharing, the portal's restore token) and their file
// "input.json" in the configuration directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/text/json.hpp"

namespace quorbel::input {

// Linux input key codes in the order the UI stored them; empty means no hotkey.
using Hotkey = std::vector<std::uint16_t>;

// One device this device controls.
struct InputTarget {
  std::string id;
  std::string name;
  std::string ip;
  // Pinned at the first connection; absent until then.
  std::optional<std::string> fingerprint;
  Hotkey hotkey;
  // False right after a new pin, until the user confirms the pairing code.
  bool confirmed = true;

  bool operator==(const InputTarget&) const = default;

  static constexpr const char* json_name() { return "InputTarget"; }
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::make_tuple(j::field("id", &InputTarget::id), j::field("name", &InputTarget::name),
                           j::field("ip", &InputTarget::ip), j::field("fingerprint", &InputTarget::fingerprint),
                           j::field("hotkey", &InputTarget::hotkey), j::field("confirmed", &InputTarget::confirmed));
  }
};

// One paired controlling device, allowed in without asking.
struct TrustedHost {
  std::string fingerprint;
  std::string name;

  bool operator==(const TrustedHost&) const = default;

  static constexpr const char* json_name() { return "TrustedHost"; }
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::make_tuple(j::field("fingerprint", &TrustedHost::fingerprint), j::field("name", &TrustedHost::name));
  }
};

inline constexpr float MIN_POINTER_SPEED = 0.1f;
inline constexpr float MAX_POINTER_SPEED = 5.0f;

// Left Ctrl, left Alt, Esc.
inline const Hotkey DEFAULT_LOCAL_HOTKEY = {29, 56, 1};

// A default-made value holds every default.
struct InputSettings {
  bool host_enabled = false;
  bool receive_enabled = false;
  std::vector<InputTarget> targets;
  Hotkey local_hotkey = DEFAULT_LOCAL_HOTKEY;
  Hotkey cycle_hotkey;
  std::vector<TrustedHost> trusted_hosts;
  float pointer_speed = 1.0f;
  bool share_clipboard = true;
  // A credential of the desktop portal: never logged.
  std::optional<std::string> portal_restore_token;

  bool operator==(const InputSettings&) const = default;

  // Pointer speed made finite and clamped to 0.1..5.0, an empty local hotkey replaced by
  // the default, runs of one repeated code in target hotkeys collapsed. Nothing else.
  InputSettings sanitized() const;

  // Whether a trusted host has this fingerprint (ASCII case ignored, whole text).
  bool is_trusted(std::string_view fingerprint) const;

  static constexpr const char* json_name() { return "InputSettings"; }
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::make_tuple(j::field("host_enabled", &InputSettings::host_enabled),
                           j::field("receive_enabled", &InputSettings::receive_enabled),
                           j::field("targets", &InputSettings::targets),
                           j::field("local_hotkey", &InputSettings::local_hotkey),
                           j::field("cycle_hotkey", &InputSettings::cycle_hotkey),
                           j::field("trusted_hosts", &InputSettings::trusted_hosts),
                           j::field("pointer_speed", &InputSettings::pointer_speed),
                           j::field("share_clipboard", &InputSettings::share_clipboard),
                           j::field("portal_restore_token", &InputSettings::portal_restore_token));
  }
};

namespace config {

inline constexpr const char* FILE_NAME = "input.json";

// The settings file inside a configuration directory.
std::filesystem::path path_in(const std::filesystem::path& dir);

// The file's pretty text (two-space indent, no final line break), or the writer's error.
std::expected<std::string, std::string> to_pretty_text(const InputSettings& settings);

// What load_keeping found in a directory.
struct Loaded {
  InputSettings settings;
  // Set when input.json is there but could not be used and could not be set aside
  // either: why the file must not be written over (it may hold the user's only copy).
  std::optional<std::string> keep_file;
};

// The settings of dir/input.json, sanitised. A missing file gives the defaults silently.
// A file that is there but cannot be read (permissions, an I/O error, a directory) is
// left where it is with a warning, and keep_file says why. Content that does not parse
// (not UTF-8, not valid settings) is set aside as ".corrupt" with a warning and gives the
// defaults; when it cannot be set aside, keep_file says so. Never fails.
Loaded load_keeping(const std::filesystem::path& dir);

// The settings of load_keeping alone.
InputSettings load(const std::filesystem::path& dir);

// Writes the settings whole to dir/input.json (created with mode 0600, since it holds
// the portal token), creating dir when missing. The previous file stays intact on
// failure. Logs nothing. Calls for one directory must not overlap: they share the
// temporary file name (SettingsStore serialises them).
std::expected<void, std::string> save(const std::filesystem::path& dir, const InputSettings& settings);

}  // namespace config
}  // namespace quorbel::input
