#pragma once
// What the program puts in the desktop's tray, through the window layer: the icon, the
// menu and its texts, what choosing an item or clicking the icon does, and the
// start-minimised launch that leaves the tray the only way to the window. How the tray is
// drawn is the window layer's (shell/tray.*); this file only says what it holds.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace quorbel::app::tray_menu {

inline constexpr std::string_view TRAY_SHOW = "show";
inline constexpr std::string_view TRAY_QUIT = "quit";
inline constexpr std::string_view TRAY_TOOLTIP = "Quorbel";

// The tray icon: a 32x32 RGBA PNG built into the program.
std::span<const std::uint8_t> icon_png();

// Width and height of a PNG whose header says 8-bit RGBA, none for anything else.
struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::expected<PngSize, std::string> read_rgba_png_header(std::span<const std::uint8_t> png);

// True when an argument (the program name included) is exactly "--minimized".
bool wants_minimized(const std::vector<std::string>& argv);

// Hides "main" when started minimised, then builds the tray with the App's icon. "Failed to
// load tray icon" when that is not a 32x32 RGBA PNG (logged with the reason), the window
// layer's error when the tray cannot be made; either ends start-up. Run on the UI thread once.
std::expected<void, std::string> setup(App& app);

// Tray menu: "show" shows the main window; "quit" shuts the services down and asks the
// loop to end with 0 (when it cannot be asked, the process ends at once with 0).
void on_menu(App& app, std::string_view item_id);
void on_left_click(App& app);

// Shows and focuses "main"; callable from any thread.
void show_main_window(App& app);

// Sets both tray texts for the language flag; nothing before the tray exists.
void update_language(App& app);

// Tray texts for the current language.
std::string show_text();
std::string quit_text();

}  // namespace quorbel::app::tray_menu
