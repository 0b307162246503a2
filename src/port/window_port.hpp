#pragma once
// What the application and its window layer say to each other, and nothing else: the
// window layer (GTK here, a headless stand-in in tests) implements `ShellPort`, the
// application hands it the hooks of the event loop and a router for the page's commands.
// Neither side sees the other's types: this header includes no header of ours, so the
// window layer builds without the services and the services without the toolkit.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbel::port {

inline constexpr std::string_view APP_IDENTIFIER = "app.quorbel";
inline constexpr std::string_view PRODUCT_NAME = "Quorbel";
// The label of the one window.
inline constexpr std::string_view MAIN_WINDOW = "main";

// ---- Commands of the page ---------------------------------------------------------------

// A command's arguments as the page sent them (the JSON type the program reads records with).
using CommandArgs = nlohmann::ordered_json;
// A command's answer: its value as compact JSON text ("null" for none), or its error text.
using CommandResult = std::expected<std::string, std::string>;
// Called exactly once per command, from any thread.
using CommandReply = std::function<void(CommandResult)>;
// Routes one command by its name. Called on the UI thread; unknown names are answered with
// an error text, never dropped.
using CommandRouter = std::function<void(const std::string& command, CommandArgs args, CommandReply reply)>;

// ---- Tray ----------------------------------------------------------------------------------

// One item of the tray menu.
struct TrayItem {
  std::string id;    // "show", "quit"
  std::string text;  // in the language of the moment
};

// Everything the window layer needs to build the tray icon.
struct TraySpec {
  std::span<const std::uint8_t> icon_png;  // 32x32 RGBA PNG, part of the program
  std::string tooltip;                     // "Quorbel"
  std::vector<TrayItem> items;             // in menu order
  // Called on the UI thread with the id of the chosen menu item.
  std::function<void(const std::string& item_id)> on_menu;
  // Called on the UI thread when the left mouse button is released over the icon; the
  // layer reports no other pointer event.
  std::function<void()> on_left_click;
};

// ---- The event loop --------------------------------------------------------------------

// What the application hands the window layer when it runs the event loop.
struct RunHooks {
  // Run once on the UI thread when the loop is ready, right after window "main" was
  // created. An error ends start-up: the layer stops the loop without the exit hooks and
  // `ShellPort::run` returns that error.
  std::function<std::expected<void, std::string>()> setup;
  // A window asked to close (its label). True: prevent the close.
  std::function<bool(const std::string& window)> on_close_request;
  // The loop was asked to end (never vetoed), then the loop is ending. Both on the UI
  // thread; each runs the shut-down sequence.
  std::function<void()> on_exit_requested;
  std::function<void()> on_exit;
};

// The window layer as the application sees it. Requests that fail are ignored; none of
// them throws.
class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Window "main": callable from any thread; the requests are passed to the UI thread.
  // Nothing happens while the window does not exist.
  virtual void hide_main_window() = 0;
  virtual void show_main_window() = 0;
  virtual void focus_main_window() = 0;

  // Builds the tray icon with its menu, on the UI thread; the error text of the layer
  // when the menu, an item or the icon cannot be made. Called at most once.
  virtual std::expected<void, std::string> make_tray(TraySpec spec) = 0;
  // Re-texts one menu item made by make_tray; unknown ids and failures are ignored.
  virtual void set_tray_item_text(const std::string& item_id, const std::string& text) = 0;

  // False while no desktop tray shows the icon: closing the window then minimises it, as
  // the icon would be no way back. Callable from any thread.
  virtual bool tray_visible() const { return true; }

  // Asks the event loop to end with this exit code (the exit hooks then run). False when
  // the request could not be passed to the loop.
  virtual bool request_exit(int code) = 0;

  // Runs the event loop until it ends: creates window "main" when ready, then calls
  // hooks.setup. Returns once the loop has ended and hooks.on_exit has run: the loop's
  // exit code, or the setup's error. Ending the process is the caller's.
  virtual std::expected<int, std::string> run(RunHooks hooks) = 0;
};

}  // namespace quorbel::port
