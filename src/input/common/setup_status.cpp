#include "input/common/setup_status.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "support/text/json.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::input {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

std::string session_text(const EnvLookup& env) {
  std::string session = "unknown";
  if (auto type = env("XDG_SESSION_TYPE"); type && support::utf8::is_valid(*type)) {
    session = std::move(*type);
  }
  if (auto desktop = env("XDG_CURRENT_DESKTOP"); desktop && !desktop->empty() && support::utf8::is_valid(*desktop)) {
    session = fmt::format("{} ({})", session, *desktop);
  }
  return session;
}

SetupStatus probe_setup(const EnvLookup& env, const std::filesystem::path& dev) {
  SetupStatus out;
  out.can_capture = linux_setup::can_read_input_devices(dev);
  out.can_uinput = linux_setup::can_open_uinput(dev);
  out.can_install = linux_setup::has_pkexec();
  out.session = session_text(env);
  return out;
}

std::string to_json(const SetupStatus& status) {
  support::json::Json j;
  j["can_capture"] = status.can_capture;
  j["can_uinput"] = status.can_uinput;
  j["can_install"] = status.can_install;
  j["session"] = status.session;
  j["accessibility_enabled"] = status.accessibility_enabled;
  j["keyboard_ready"] = status.keyboard_ready;
  j["accessibility_consent"] = status.accessibility_consent;
  return support::json::to_compact(j);
}

}  // namespace quorbel::input
