#include "shell/gtk_shell.hpp"

#include <dlfcn.h>
#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <wayland-client-core.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "i18n/i18n.hpp"
#include "port/window_port.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/scheme.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/ui_thread.hpp"
#include "support/log.hpp"

namespace quorbel::shell {
namespace {

constexpr int window_width = 960;
constexpr int window_height = 640;
constexpr int window_min_size = 420;

auto logger() { return support::log::get("quorbel_lib::shell"); }

class GtkShell;
// The shell whose display the process depends on; the display's error handlers reach it here.
GtkShell* display_owner = nullptr;

class GtkShell final : public port::ShellPort {
 public:
  GtkShell(port::CommandRouter router, GtkShellOptions options)
      : router_(std::move(router)), options_(std::move(options)) {}

  // Once run, the shell lives until the process ends: the toolkit's objects are not torn
  // down.
  ~GtkShell() override = default;

  // The single-instance guard, claimed once the shell that answers later launches exists.
  void keep_guard(std::unique_ptr<SingleInstance> guard) { guard_ = std::move(guard); }

  void hide_main_window() override {
    run_on_ui([this] {
      pending_focus_ = false;
      if (!tray_visible()) {
        // A hidden window could only come back through a second launch.
        if (starting_) {
          start_iconified_ = true;
        } else if (window_ != nullptr) {
          gtk_window_iconify(GTK_WINDOW(window_));
        }
        return;
      }
      if (starting_) start_hidden_ = true;
      if (window_ != nullptr) gtk_widget_hide(window_);
    });
  }

  bool tray_visible() const override { return tray_host_.load(); }

  void show_main_window() override {
    run_on_ui([this] {
      if (starting_) {
        start_hidden_ = false;
        start_iconified_ = false;
        return;
      }
      if (window_ != nullptr && !tray_visible()) gtk_window_deiconify(GTK_WINDOW(window_));
      if (window_ != nullptr) gtk_widget_show_all(window_);
    });
  }

  void focus_main_window() override {
    run_on_ui([this] {
      if (window_ == nullptr || starting_) return;
      if (gtk_widget_get_mapped(window_)) {
        focus_now();
      } else {
        // Input focus can only go to a viewable window: give it once the map arrives.
        pending_focus_ = true;
      }
    });
  }

  std::expected<void, std::string> make_tray(port::TraySpec spec) override {
    if (tray_) return std::unexpected(std::string("The tray exists already"));
    auto library = load_tray_library(options_.tray_libraries);
    if (!library) return std::unexpected(library.error());
    auto icon = decode_icon(spec.icon_png);
    if (!icon) {
      // The icon is part of the program: it fails only in a broken build. Start-up ends
      // with this text, after the shut-down.
      logger()->error("[APP] Failed to load tray icon: {}", icon.error());
      return std::unexpected(std::string("Failed to load tray icon"));
    }
    std::vector<TrayMenuItem> items;
    for (const auto& item : spec.items) items.push_back({item.id, item.text});
    on_menu_ = std::move(spec.on_menu);
    // The indicator library reports no clicks on the icon itself; the handler stays in
    // place for a tray that does.
    on_left_click_ = std::move(spec.on_left_click);
    auto tray = Tray::create(*library, spec.icon_png, spec.tooltip, items, [this](const std::string& id) {
      if (on_menu_) on_menu_(id);
    });
    if (!tray) return std::unexpected(tray.error());
    tray_ = std::move(*tray);
    return {};
  }

  void set_tray_item_text(const std::string& item_id, const std::string& text) override {
    run_on_ui([this, item_id, text] {
      if (tray_) tray_->set_item_text(item_id, text);
    });
  }

  bool request_exit(int code) override {
    if (loop_ended_.load()) return false;
    run_on_ui([this, code] { end_loop(code); });
    return true;
  }

  std::expected<int, std::string> run(port::RunHooks hooks) override {
    hooks_ = std::move(hooks);
    set_ui_thread();
    // A logout or kill sends one of these: they end the program as the tray's quit does,
    // so the services shut down (the virtual microphone's modules leave the sound server).
    // Installed before the set-up starts any service: a session that ends right after
    // login must not kill the program half-way through starting. A handler, not a
    // blocked mask: programs the services start keep default signals.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(sig, [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->request_exit(0);
        return G_SOURCE_CONTINUE;
      }, this);
    }
    watch_display();
    watch_tray_host();
    make_window();
    if (hooks_.setup) {
      auto ready = hooks_.setup();
      if (!ready) {
        // The loop never runs, and the exit hooks are the caller's to run: the set-up may
        // have started services before it failed (no tray, say).
        loop_ended_.store(true);
        return std::unexpected(ready.error());
      }
    }
    starting_ = false;
    if (start_iconified_ && !start_hidden_) {
      gtk_window_iconify(GTK_WINDOW(window_));
      gtk_widget_show_all(window_);
    } else if (!start_hidden_) {
      gtk_widget_show_all(window_);
      focus_main_window();
    }
    // A request that came while the set-up ran ends the loop as soon as it runs.
    if (exit_requested_) g_idle_add([](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }, nullptr);
    gtk_main();
    loop_ended_.store(true);
    if (hooks_.on_exit) hooks_.on_exit();
    return exit_code_;
  }

 private:
  // On the UI thread: the loop ends with this code once it runs; the first request wins,
  // and the exit-requested hook runs at once.
  void end_loop(int code) {
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    if (hooks_.on_exit_requested) hooks_.on_exit_requested();
    // During the set-up the loop has not started yet: run() ends it once it does.
    if (!starting_) gtk_main_quit();
  }

  // The toolkit ends the process at once when its display goes away (the X server or
  // the compositor ended), and no exit hook would run: the sound server would keep the
  // virtual microphone. The shut-down runs first, then the process ends with status 1.
  void watch_display() {
    display_owner = this;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    const std::string type = G_OBJECT_TYPE_NAME(display);
    if (type == "GdkX11Display") {
      // Xlib calls this for a broken connection from any call on the UI thread; it must
      // not return. libX11 is already loaded by the toolkit.
      using IoHandler = int (*)(void*);
      using SetIoHandler = IoHandler (*)(IoHandler);
      auto set = reinterpret_cast<SetIoHandler>(::dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"));
      if (set != nullptr) {
        set([](void*) -> int { display_lost(); });
      }
    } else if (type == "GdkWaylandDisplay") {
      // Ahead of the toolkit's own event source, which ends the process when it sees the hang-up.
      const int fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
      GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
      g_source_set_priority(source, G_PRIORITY_HIGH);
      g_source_set_callback(source, G_SOURCE_FUNC(+[](gpointer) -> gboolean {
                              display_lost();
                            }),
                            nullptr, nullptr);
      g_source_attach(source, nullptr);
      g_source_unref(source);
    }
  }

  void watch_tray_host() {
    host_watch_ = TrayHostWatch::start([this](bool present) {
      tray_host_.store(present);
      if (!present) say_no_tray();
    });
    tray_host_.store(host_watch_->present());
    if (!host_watch_->present()) say_no_tray();
  }

  void say_no_tray() {
    if (std::exchange(said_no_tray_, true)) return;
    logger()->warn("[APP] No system tray is shown on this desktop: closing the window minimises it instead of hiding it");
  }

  // The one place where the window layer ends the process itself, because the toolkit
  // leaves no way back to the end of the loop once its display is gone: Xlib ends the
  // process with exit() when its error handler returns (static destructors would then run
  // under the toolkit and under worker threads), and on Wayland the toolkit's event source
  // ends the process when it next looks at the dead connection, while a quit loop's final
  // flush in gtk_main waits for ever on a read that source left prepared. So the exit hook
  // runs the shut-down here, and the process ends with status 1.
  [[noreturn]] static void display_lost() {
    if (GtkShell* shell = display_owner; shell != nullptr && !std::exchange(shell->display_lost_, true)) {
      logger()->warn("[APP] Lost the connection to the display; shutting down");
      shell->loop_ended_.store(true);
      if (shell->hooks_.on_exit) shell->hooks_.on_exit();
    }
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    _exit(1);
  }

  void focus_now() {
    gtk_window_present(GTK_WINDOW(window_));
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk != nullptr) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  }

  void make_window() {
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + std::string(port::APP_IDENTIFIER);
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + std::string(port::APP_IDENTIFIER);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_asset_scheme(context_);
    if (options_.on_context) options_.on_context(context_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "is-controlled-by-automation",
                                         options_.controlled_by_automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    install_bridge(content, view_, router_);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    // Only our own origin may be shown: a link, a script or a redirect elsewhere would
    // give a foreign page the command bridge.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action,
                                                     gpointer) -> GtkWidget* {
                       WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                       const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
                       logger()->warn("[APP] Refused a new window for {}", uri != nullptr ? uri : "(none)");
                       return nullptr;
                     }),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "main");
    const std::string title(port::PRODUCT_NAME);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), window_width, window_height);
    GdkGeometry hints{};
    hints.min_width = window_min_size;
    hints.min_height = window_min_size;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->hooks_.on_close_request) shell->hooks_.on_close_request(std::string(port::MAIN_WINDOW));
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->pending_focus_) {
                         shell->pending_focus_ = false;
                         shell->focus_now();
                       }
                       return FALSE;
                     }),
                     this);
    if (options_.on_view) options_.on_view(view_);
    const std::string page(page_uri);
    webkit_web_view_load_uri(view_, page.c_str());
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_own_uri(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      logger()->warn("[APP] Refused navigation to {}", uri != nullptr ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  port::CommandRouter router_;
  GtkShellOptions options_;
  port::RunHooks hooks_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<Tray> tray_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void()> on_left_click_;
  // UI-thread state.
  bool starting_ = true;
  bool start_hidden_ = false;
  bool pending_focus_ = false;
  bool exit_requested_ = false;
  bool display_lost_ = false;
  bool start_iconified_ = false;
  bool said_no_tray_ = false;
  std::unique_ptr<TrayHostWatch> host_watch_;
  std::atomic<bool> tray_host_{true};
  int exit_code_ = 0;
  std::atomic<bool> loop_ended_{false};
  // Last, so it goes first: its thread may call into the shell until the guard has stopped it.
  std::unique_ptr<SingleInstance> guard_;
};

}  // namespace

GtkShellOptions default_gtk_shell_options() {
  GtkShellOptions options;
  options.tray_libraries = default_tray_libraries();
  return options;
}

std::expected<std::unique_ptr<port::ShellPort>, std::string> make_gtk_shell(const std::vector<std::string>& argv,
                                                                            port::CommandRouter router) {
  return make_gtk_shell_with(argv, std::move(router), default_gtk_shell_options());
}

std::expected<std::unique_ptr<port::ShellPort>, std::string> make_gtk_shell_with(const std::vector<std::string>& argv,
                                                                                 port::CommandRouter router,
                                                                                 GtkShellOptions options) {
  auto shell = std::make_unique<GtkShell>(std::move(router), std::move(options));
  // A later launch only brings this instance's window forward; its arguments and
  // directory are not used. The guard calls back on the UI thread, once the loop runs.
  auto guard = SingleInstance::claim(argv, [raw = shell.get()](std::vector<std::string>, std::string) {
    raw->show_main_window();
    raw->focus_main_window();
  });
  if (guard->role() == SingleInstance::Role::handed_over) return std::unique_ptr<port::ShellPort>();
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(i18n::tr("Quorbel cannot start: no display is available",
                                    "O Quorbel não pode iniciar: nenhuma tela está disponível"));
  }
  shell->keep_guard(std::move(guard));
  return std::unique_ptr<port::ShellPort>(std::move(shell));
}

}  // namespace quorbel::shell
