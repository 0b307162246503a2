#include "app/tray_menu.hpp"

#include <algorithm>

#include "i18n/i18n.hpp"
#include "support/log.hpp"

namespace quorbel::app::tray_menu {

namespace {

// The target the tray's lines have always been filtered by.
const support::log::Logger& logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib::desktop");
  return l;
}

#include "tray_icon_data.inc"

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

}  // namespace

std::span<const std::uint8_t> icon_png() { return {TRAY_ICON_PNG, sizeof TRAY_ICON_PNG}; }

std::expected<PngSize, std::string> read_rgba_png_header(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, IHDR length and type, width, height, bit depth, colour type.
  if (png.size() < 8 + 8 + 13) return std::unexpected(std::string("too short for a PNG"));
  if (!std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), png.begin())) {
    return std::unexpected(std::string("not a PNG"));
  }
  if (be32(png, 8) != 13 || png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') {
    return std::unexpected(std::string("no image header"));
  }
  const std::uint8_t depth = png[24];
  const std::uint8_t colour = png[25];
  if (depth != 8 || colour != 6) return std::unexpected(std::string("not 8-bit RGBA"));
  return PngSize{be32(png, 16), be32(png, 20)};
}

bool wants_minimized(const std::vector<std::string>& argv) {
  for (const auto& arg : argv) {
    if (arg == MINIMIZED_ARG) return true;
  }
  return false;
}

std::string show_text() { return i18n::tr("Show Quorbel", "Mostrar Quorbel"); }
std::string quit_text() { return i18n::tr("Quit", "Sair"); }

std::expected<void, std::string> setup(App& app) {
  ShellPort* shell = app.shell();
  if (wants_minimized(app.argv()) && shell != nullptr) shell->hide_main_window();
  if (shell == nullptr) return std::unexpected(std::string("no window layer to build the tray with"));

  TraySpec spec;
  spec.items = {{std::string(TRAY_SHOW), show_text()}, {std::string(TRAY_QUIT), quit_text()}};
  auto icon = app.tray_icon_png().empty() ? icon_png() : app.tray_icon_png();
  auto size = read_rgba_png_header(icon);
  if (!size || size->width != 32 || size->height != 32) {
    // Start-up ends as when the window layer cannot make the tray: the caller shuts down
    // what the set-up started, and the process ends in the one place it ends.
    const std::string why =
        size ? std::to_string(size->width) + "x" + std::to_string(size->height) + ", not 32x32" : size.error();
    logger()->error("[APP] Failed to load tray icon: {}", why);
    return std::unexpected(std::string("Failed to load tray icon"));
  }
  spec.icon_png = icon;
  spec.tooltip = std::string(TRAY_TOOLTIP);
  spec.on_menu = [&app](const std::string& id) { on_menu(app, id); };
  spec.on_left_click = [&app] { on_left_click(app); };
  auto made = shell->make_tray(std::move(spec));
  if (!made) return std::unexpected(made.error());
  app.register_tray_items();
  return {};
}

void on_menu(App& app, std::string_view item_id) {
  if (item_id == TRAY_SHOW) {
    show_main_window(app);
  } else if (item_id == TRAY_QUIT) {
    shutdown_services(app);
    ShellPort* shell = app.shell();
    if (shell == nullptr || !shell->request_exit(0)) {
      logger()->error("[APP] Could not ask the event loop to end; ending now");
      end_process(0);
    }
  }
}

void on_left_click(App& app) { show_main_window(app); }

void show_main_window(App& app) {
  ShellPort* shell = app.shell();
  if (shell == nullptr) return;
  shell->show_main_window();
  shell->focus_main_window();
}

void update_language(App& app) {
  if (!app.tray_items_registered()) return;
  ShellPort* shell = app.shell();
  if (shell == nullptr) return;
  shell->set_tray_item_text(std::string(TRAY_SHOW), show_text());
  shell->set_tray_item_text(std::string(TRAY_QUIT), quit_text());
}

}  // namespace quorbel::app::tray_menu
