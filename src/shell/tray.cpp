#include "shell/tray.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorbel::shell {
namespace {

constexpr int category_application_status = 0;
constexpr int status_active = 1;
constexpr const char* indicator_id = "app.quorbel";
constexpr const char* icon_name = "quorbel-tray";

template <typename F>
bool bind(void* handle, const char* symbol, F& out) {
  void* p = ::dlsym(handle, symbol);
  if (p == nullptr) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

std::vector<std::string> default_tray_libraries() {
  return {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
}

std::expected<TrayLibrary, std::string> load_tray_library(const std::vector<std::string>& files) {
  std::string reasons;
  for (const auto& file : files) {
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      reasons += "; " + std::string(why != nullptr ? why : file);
      continue;
    }
    TrayLibrary lib;
    lib.file = file;
    lib.handle = handle;
    if (bind(handle, "app_indicator_new", lib.indicator_new) && bind(handle, "app_indicator_set_status", lib.set_status) &&
        bind(handle, "app_indicator_set_menu", lib.set_menu) && bind(handle, "app_indicator_set_title", lib.set_title) &&
        bind(handle, "app_indicator_set_icon_theme_path", lib.set_icon_theme_path) &&
        bind(handle, "app_indicator_set_icon_full", lib.set_icon_full)) {
      return lib;
    }
    reasons += "; " + file + " lacks the indicator functions";
    ::dlclose(handle);
  }
  std::string names;
  for (const auto& file : files) names += (names.empty() ? "" : " or ") + file;
  return std::unexpected("Cannot show the tray icon: neither " + names + " could be loaded" + reasons);
}

std::expected<DecodedIcon, std::string> decode_icon(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return std::unexpected(std::string("No PNG loader"));
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string why = error != nullptr ? error->message : "not an image";
    if (error != nullptr) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return std::unexpected(why);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return std::unexpected(std::string("not an image"));
  }
  DecodedIcon icon{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), gdk_pixbuf_get_n_channels(pixbuf),
                   gdk_pixbuf_get_has_alpha(pixbuf) != FALSE};
  g_object_unref(loader);
  return icon;
}

std::expected<std::string, std::string> private_runtime_dir() {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/" + indicator_id;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("Cannot make " + dir + ": " + std::strerror(errno));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(dir + " is not a directory of this user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected("Cannot make " + dir + " private: " + std::strerror(errno));
  }
  return dir;
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const TrayLibrary& library,
                                                               std::span<const std::uint8_t> icon_png,
                                                               const std::string& title,
                                                               const std::vector<TrayMenuItem>& items,
                                                               std::function<void(const std::string&)> on_item) {
  auto dir = private_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string file = *dir + "/" + icon_name + ".png";
  const std::string temp = file + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(icon_png.data()), static_cast<std::streamsize>(icon_png.size()));
    out.close();
    if (!out || ::rename(temp.c_str(), file.c_str()) != 0) {
      ::unlink(temp.c_str());
      return std::unexpected("Cannot write the tray icon to " + file);
    }
  }

  std::unique_ptr<Tray> tray(new Tray());
  tray->on_item_ = std::move(on_item);
  tray->menu_ = gtk_menu_new();
  if (tray->menu_ == nullptr) return std::unexpected(std::string("Cannot make the tray menu"));
  g_object_ref_sink(tray->menu_);
  for (const auto& spec : items) {
    auto item = std::make_unique<Item>();
    item->id = spec.id;
    item->tray = tray.get();
    item->widget = gtk_menu_item_new_with_label(spec.text.c_str());
    if (item->widget == nullptr) return std::unexpected("Cannot make the tray item " + spec.id);
    g_signal_connect(item->widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* it = static_cast<Item*>(data);
                       if (it->tray->on_item_) it->tray->on_item_(it->id);
                     }),
                     item.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item->widget);
    tray->items_.push_back(std::move(item));
  }
  gtk_widget_show_all(tray->menu_);

  tray->indicator_ = library.indicator_new(indicator_id, icon_name, category_application_status);
  if (tray->indicator_ == nullptr) return std::unexpected(std::string("Cannot make the tray icon"));
  library.set_icon_theme_path(tray->indicator_, dir->c_str());
  library.set_icon_full(tray->indicator_, icon_name, title.c_str());
  library.set_title(tray->indicator_, title.c_str());
  library.set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  library.set_status(tray->indicator_, status_active);
  return tray;
}

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
constexpr int bus_timeout_ms = 1000;

// The watcher's IsStatusNotifierHostRegistered from a Properties.Get reply.
bool host_registered(GVariant* reply) {
  if (reply == nullptr) return false;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  const bool registered = boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(boxed) != FALSE;
  if (boxed != nullptr) g_variant_unref(boxed);
  return registered;
}

}  // namespace

std::unique_ptr<TrayHostWatch> TrayHostWatch::start(std::function<void(bool present)> changed) {
  std::unique_ptr<TrayHostWatch> watch(new TrayHostWatch());
  watch->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (watch->bus_ == nullptr) return watch;
  GVariant* owner = g_dbus_connection_call_sync(watch->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, nullptr);
  if (owner != nullptr) {
    gboolean has = FALSE;
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
    watch->owned_ = has != FALSE;
  }
  if (watch->owned_) {
    GVariant* reply = g_dbus_connection_call_sync(
        watch->bus_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_interface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, nullptr);
    watch->present_ = host_registered(reply);
    if (reply != nullptr) g_variant_unref(reply);
  }
  // Only now: the first state is the one read above, not a change.
  watch->changed_ = std::move(changed);
  watch->name_watch_ = g_bus_watch_name_on_connection(
      watch->bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* w = static_cast<TrayHostWatch*>(self);
        w->owned_ = true;
        w->read_property();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* w = static_cast<TrayHostWatch*>(self);
        w->owned_ = false;
        w->set(false);
      },
      watch.get(), nullptr);
  // Both signals only say that something changed: the property says what.
  watch->host_signals_ = g_dbus_connection_signal_subscribe(
      watch->bus_, nullptr, watcher_interface, nullptr, watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer self) {
        const std::string name = signal != nullptr ? signal : "";
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
          static_cast<TrayHostWatch*>(self)->read_property();
        }
      },
      watch.get(), nullptr);
  return watch;
}

TrayHostWatch::~TrayHostWatch() {
  if (host_signals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
  if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

void TrayHostWatch::set(bool present) {
  if (present == present_) return;
  present_ = present;
  if (changed_) changed_(present);
}

void TrayHostWatch::read_property() {
  // The watch lives until the process ends, so the reply may come back to it.
  g_dbus_connection_call(
      bus_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcher_interface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr,
      +[](GObject* bus, GAsyncResult* result, gpointer self) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        auto* w = static_cast<TrayHostWatch*>(self);
        const bool registered = host_registered(reply);
        if (reply != nullptr) g_variant_unref(reply);
        w->set(w->owned_ && registered);
      },
      this);
}

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
}

void Tray::set_item_text(const std::string& id, const std::string& text) {
  for (const auto& item : items_) {
    if (item->id == id) gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
  }
}

}  // namespace quorbel::shell
