#pragma once
// The tray icon through the application-indicator library, opened at run time (it is
// not needed to build the program, only to run it): the icon, its title and a menu whose
// item texts can change. The library reports no clicks on the icon itself, so the menu is
// the way back to the window.

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorbel::shell {

// The library files tried, in order.
std::vector<std::string> default_tray_libraries();

// The entry points used, from the first library of the list that opens.
struct TrayLibrary {
  std::string file;
  void* handle = nullptr;
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
};

// Opens the first library that has every entry point. The error names every file tried.
std::expected<TrayLibrary, std::string> load_tray_library(const std::vector<std::string>& files);

struct DecodedIcon {
  int width = 0;
  int height = 0;
  int channels = 0;
  bool has_alpha = false;
};
// Decodes a PNG with gdk-pixbuf; the error when it is not an image.
std::expected<DecodedIcon, std::string> decode_icon(std::span<const std::uint8_t> png);

struct TrayMenuItem {
  std::string id;
  std::string text;
};

class Tray {
 public:
  // Builds the indicator "app.quorbel" with the icon (written to a private runtime
  // directory that becomes the icon theme path), the title and the menu. Call on the UI
  // thread. on_item runs on the UI thread with the chosen item's id.
  static std::expected<std::unique_ptr<Tray>, std::string> create(const TrayLibrary& library,
                                                                  std::span<const std::uint8_t> icon_png,
                                                                  const std::string& title,
                                                                  const std::vector<TrayMenuItem>& items,
                                                                  std::function<void(const std::string&)> on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Re-texts an item; an unknown id is ignored. UI thread.
  void set_item_text(const std::string& id, const std::string& text);

 private:
  Tray() = default;
  struct Item {
    std::string id;
    GtkWidget* widget = nullptr;
    Tray* tray = nullptr;
  };
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;
  std::function<void(const std::string&)> on_item_;
};

// Whether a desktop shows tray icons: a StatusNotifier watcher owns its name on the
// session bus and reports a host registered. Without one the tray icon is not seen
// anywhere (GNOME without its extension, a bare window manager).
class TrayHostWatch {
 public:
  // Reads the state now (waiting at most a second for the bus), then follows it on the
  // default main context: `changed` runs on the UI thread with the new state. Never fails:
  // without a session bus there is no host.
  static std::unique_ptr<TrayHostWatch> start(std::function<void(bool present)> changed);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool present() const { return present_; }

 private:
  TrayHostWatch() = default;
  void set(bool present);
  void read_property();

  GDBusConnection* bus_ = nullptr;
  guint name_watch_ = 0;
  guint host_signals_ = 0;
  bool owned_ = false;
  bool present_ = false;
  std::function<void(bool)> changed_;
};

// The private directory the tray icon is written to: "app.quorbel" in the user's runtime
// directory, made owner-only. The error when it cannot be had or is not ours.
std::expected<std::string, std::string> private_runtime_dir();

}  // namespace quorbel::shell
