#include "input/config.hpp"

#include <algorithm>
#include <cmath>

#include "support/files.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace quorbel::input {
namespace {

const support::log::Logger& logger() {
  static const auto logger = support::log::get("quorbel_lib::input::config");
  return logger;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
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
    return equal_ignoring_ascii_case(host.fingerprint, fingerprint);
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

InputSettings load(const std::filesystem::path& dir) {
  const auto path = path_in(dir);
  auto text = support::read_file(path);
  if (!text || !support::utf8::is_valid(*text)) return InputSettings{};
  auto parsed = support::json::read_text<InputSettings>(*text);
  if (!parsed) {
    logger()->warn("[INPUT] Ignoring unreadable {}: {}", path.string(), parsed.error());
    support::set_aside(path);
    return InputSettings{};
  }
  return parsed->sanitized();
}

std::expected<void, std::string> save(const std::filesystem::path& dir, const InputSettings& settings) {
  auto text = to_pretty_text(settings);
  if (!text) return std::unexpected("Failed to serialize input settings: " + text.error());
  auto written = support::write_atomic(path_in(dir), *text, 0600);
  if (!written) return std::unexpected("Failed to write input settings: " + written.error());
  return {};
}

}  // namespace config
}  // namespace quorbel::input
