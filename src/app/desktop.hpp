#pragma once
// Ties the program to the desktop through the window layer: the start-minimised launch
// argument, the tray menu and icon, showing the main window, re-texting the tray when the
// language changes, and the start-at-login entry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace quorbel::app::desktop {

inline constexpr std::string_view TRAY_SHOW = "show";
inline constexpr std::string_view TRAY_QUIT = "quit";
inline constexpr std::string_view TRAY_TOOLTIP = "Quorbel";
inline constexpr std::string_view AUTOSTART_FILE = "Quorbel.desktop";

// The tray icon: a 32x32 RGBA PNG built into the program.
std::span<const std::uint8_t> tray_icon_png();

// Width and height of a PNG whose header says 8-bit RGBA, none for anything else.
struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::expected<PngSize, std::string> read_rgba_png_header(std::span<const std::uint8_t> png);

// True when an argument (the program name included) is exactly "--minimized".
bool wants_minimized(const std::vector<std::string>& argv);

// Hides "main" when started minimised, then builds the tray. The window layer's error when
// the tray cannot be made. Run on the UI thread once.
std::expected<void, std::string> setup(App& app);

// Tray menu: "show" shows the main window; "quit" shuts the services down and asks the
// loop to end with 0 (when it cannot be asked, the process ends at once with 0).
void on_tray_menu(App& app, std::string_view item_id);
void on_tray_left_click(App& app);

// Shows and focuses "main"; callable from any thread.
void show_main_window(App& app);

// Sets both tray texts for the language flag; nothing before the tray exists.
void update_tray_language(App& app);

// Tray texts for the current language.
std::string show_text();
std::string quit_text();

// ---- Start at login ---------------------------------------------------------------------

// The Exec value: the program's path, quoted when it holds a space or a character the
// desktop-entry format reserves, then " --minimized".
std::string exec_line(const std::filesystem::path& program);
// The whole entry, line by line.
std::string autostart_entry(const std::filesystem::path& program);
// The program the start-at-login entry runs, from the text of /proc/self/exe: that path
// while it names a file; once the file was replaced under the running program (the link
// then ends in " (deleted)"), the path without that suffix; else argv[0] resolved (a path
// against the working directory, a bare name on PATH). The error text when none exists.
std::expected<std::filesystem::path, std::string> program_path(const std::string& exe_link,
                                                               const std::vector<std::string>& argv);
// The running program's path by program_path, or an error text.
std::expected<std::filesystem::path, std::string> current_executable(const std::vector<std::string>& argv);

std::expected<void, std::string> autostart_enable(const App& app);
std::expected<void, std::string> autostart_disable(const App& app);
std::expected<bool, std::string> autostart_is_enabled(const App& app);

}  // namespace quorbel::app::desktop
