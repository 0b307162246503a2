// The platform command: what this device offers the UI.

#include "app/commands/common.hpp"

namespace quorbel::app::commands {

namespace {

struct PlatformInfo {
  std::string platform = "linux";
  bool is_desktop = true;
  bool supports_virtual_mic = true;
  bool supports_playback_capture = false;
  bool needs_runtime_permissions = false;
  bool input_host = true;
  bool input_capture = true;
  bool input_receive = true;
  // False while no desktop tray shows the icon (the window then minimises on close).
  bool tray_visible = true;
  static constexpr auto json_fields() {
    using support::json::field;
    using R = PlatformInfo;
    return std::make_tuple(field("platform", &R::platform), field("is_desktop", &R::is_desktop),
                           field("supports_virtual_mic", &R::supports_virtual_mic),
                           field("supports_playback_capture", &R::supports_playback_capture),
                           field("needs_runtime_permissions", &R::needs_runtime_permissions),
                           field("input_host", &R::input_host), field("input_capture", &R::input_capture),
                           field("input_receive", &R::input_receive), field("tray_visible", &R::tray_visible));
  }
};

}  // namespace

void get_platform_info(App& app, const Json&, Reply& reply) {
  PlatformInfo info;
  if (ShellPort* shell = app.shell()) info.tray_visible = shell->tray_visible();
  reply(render(info));
}

}  // namespace quorbel::app::commands
