#include "input/settings/config.hpp"

#include <algorithm>
#include <cmath>

#include "input/link/identity.hpp"
#include "support/files/files.hpp"
#include "support/log.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::input {
namespace {

const support::log::Logger& logger() {
  static const auto logger = support::log::get("quorbel_lib::input::config");
  return logger;
}

}  // namespace

InputSettings InputSettings::sanitized() const {
  InputSettings out = *this;
  if (!std::isfinite(out.pointer_speed)) out.pointer_speed = 1.0f;
  out.pointer_speed = std::clamp(out.pointer_speed, MIN_POINTER_SPEED, MAX_POINTER_SPEED);
  if (out.local_hotkey.empty()) out.local_hotkey = DEFAULT_LOCAL_HOTKEY;
  for (auto& target : out.targets) {
    auto& keys = target.hotkey;
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  return out;
}

bool InputSettings::is_trusted(std::string_view fingerprint) const {
  return std::any_of(trusted_hosts.begin(), trusted_hosts.end(), [&](const TrustedHost& host) {
    return same_fingerprint(host.fingerprint, fingerprint);
  });
}

namespace config {

std::filesystem::path path_in(const std::filesystem::path& dir) { return dir / FILE_NAME; }

std::expected<std::string, std::string> to_pretty_text(const InputSettings& settings) {
  try {
    // Strict: a text that is not UTF-8 fails the save rather than being altered on disk.
    return support::json::write(settings).dump(2, ' ', false, support::json::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return std::unexpected(what);
  }
}

namespace {

// Why the file's text could not be had: the file could not be read at all (left where it
// is), or what it holds is not text.
struct ReadFailure {
  std::string why;
  bool unreadable;
};

// The file's text, nothing when there is no file, or why it cannot be had.
std::expected<std::optional<std::string>, ReadFailure> read_settings_text(const std::filesystem::path& path) {
  auto text = support::read_file(path, support::MAX_SETTINGS_FILE_BYTES);
  if (!text) {
    // ENOTDIR: a parent is not a directory, so there is no file either.
    if (text.error().missing()) return std::optional<std::string>{};
    return std::unexpected(ReadFailure{text.error().text, true});
  }
  if (!support::utf8::is_valid(*text)) return std::unexpected(ReadFailure{"not UTF-8 text", false});
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Loaded load_keeping(const std::filesystem::path& dir) {
  const auto path = path_in(dir);
  auto text = read_settings_text(path);
  if (text && !*text) return {};
  if (!text && text.error().unreadable) {
    // A file that cannot be read (permissions, an I/O error, a directory in its place)
    // may be the user's only copy of their pairings: it stays, and nothing is saved
    // over it while it cannot be read.
    logger()->warn("[INPUT] Can't read {}: {}", path.string(), text.error().why);
    return {InputSettings{}, fmt::format("{} can't be read ({}); it is kept as it is and not written over until it "
                                         "can be read",
                                         path.string(), text.error().why)};
  }
  std::string why;
  if (text) {
    auto parsed = support::json::read_text<InputSettings>(**text);
    if (parsed) return {parsed->sanitized(), std::nullopt};
    why = parsed.error();
  } else {
    why = text.error().why;
  }
  // Defaults saved over content that does not parse would lose the user's trusted hosts,
  // targets and pins for good: the file goes aside first, or stays untouched.
  logger()->warn("[INPUT] Ignoring unreadable {}: {}", path.string(), why);
  if (support::set_aside(path)) return {};
  return {InputSettings{}, fmt::format("{} could not be read ({}) nor set aside; it is kept as it is and not written "
                                       "over",
                                       path.string(), why)};
}

InputSettings load(const std::filesystem::path& dir) { return load_keeping(dir).settings; }

std::expected<void, std::string> save(const std::filesystem::path& dir, const InputSettings& settings) {
  auto text = to_pretty_text(settings);
  if (!text) return std::unexpected("Failed to serialize input settings: " + text.error());
  auto written = support::write_atomic(path_in(dir), *text, 0600);
  if (!written) return std::unexpected("Failed to write input settings: " + written.error());
  return {};
}

}  // namespace config
}  // namespace quorbel::input
