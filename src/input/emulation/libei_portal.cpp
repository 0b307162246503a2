#include "input/emulation/libei_portal.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>
#include <mutex>
#include <random>

namespace quorbel::input::emulation::libei {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The error's text without the D-Bus error name GDBus puts in front of remote errors.
std::string message_of(GError* error) {
  if (error == nullptr) return "unknown error";
  ErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message != nullptr ? copy->message : "unknown error";
}

// The process's one session-bus connection, made at the first portal use and kept.
GDBusConnection* session_bus(std::string& error) {
  static std::mutex mutex;
  static GDBusConnection* connection = nullptr;
  std::lock_guard lock(mutex);
  if (connection != nullptr && !g_dbus_connection_is_closed(connection)) return connection;
  GError* raw = nullptr;
  GDBusConnection* made = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr failed(raw);
  if (made == nullptr) {
    error = message_of(failed.get());
    return nullptr;
  }
  // A bus that goes away must end the portal session, never the whole program.
  g_dbus_connection_set_exit_on_close(made, FALSE);
  if (connection != nullptr) g_object_unref(connection);
  connection = made;
  return connection;
}

std::string fresh_token() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(ALPHABET) - 2);
  std::string token = "quorbel_";
  for (int i = 0; i < 16; ++i) token += ALPHABET[pick(gen)];
  return token;
}

std::string sender_part(std::string_view unique_name) {
  std::string out(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

// The thread's own main context while the conversation runs: signal callbacks are
// dispatched there, and only this thread iterates it.
class ContextScope {
 public:
  ContextScope() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ContextScope() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

struct Response {
  bool arrived = false;
  bool unreadable = false;
  std::uint32_t code = 0;
  VariantPtr results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer user) {
  auto* response = static_cast<Response*>(user);
  if (response->arrived) return;
  response->arrived = true;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    response->unreadable = true;
    return;
  }
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response->code, &results);
  response->results.reset(results);
}

// A subscription to the Response of one request object, from the portal only.
class ResponseWatch {
 public:
  ResponseWatch(GDBusConnection* bus, const std::string& path) : bus_(bus) { add(path); }
  ~ResponseWatch() {
    for (guint id : ids_) g_dbus_connection_signal_unsubscribe(bus_, id);
  }
  // The portal answered on another path than the one we derived (older portals): listen
  // there too.
  void add(const std::string& path) {
    ids_.push_back(g_dbus_connection_signal_subscribe(bus_, PORTAL_NAME, REQUEST, "Response", path.c_str(), nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE,
                                                      on_response, &response, nullptr));
  }
  // Waits without a limit; a closed connection ends the wait with an error.
  std::expected<void, std::string> wait(GMainContext* context) {
    while (!response.arrived) {
      if (g_dbus_connection_is_closed(bus_)) return std::unexpected(std::string("the session bus connection closed"));
      // Wake at least twice a second to look at the connection.
      GSource* tick = g_timeout_source_new(500);
      g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context);
      g_main_context_iteration(context, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    if (response.unreadable) return std::unexpected(std::string("the Response signal has the wrong arguments"));
    return {};
  }

  Response response;

 private:
  GDBusConnection* bus_;
  std::vector<guint> ids_;
};

std::string response_error(std::uint32_t code) {
  if (code == 1) return "Portal request was cancelled";
  if (code == 2) return "Portal request didn't succeed with no information";
  return "Portal request failed with code " + std::to_string(code);
}

// Calls a portal method that answers with a request handle, then waits for its Response.
std::expected<Response, std::string> request(GDBusConnection* bus, GMainContext* context, const char* method,
                                             GVariant* parameters, const std::string& expected_path) {
  ResponseWatch watch(bus, expected_path);
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, PORTAL_NAME, PORTAL_PATH, REMOTE_DESKTOP, method, parameters,
                                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return std::unexpected(message_of(error.get()));
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  if (expected_path != handle) watch.add(handle);
  if (auto waited = watch.wait(context); !waited) return std::unexpected(waited.error());
  return std::move(watch.response);
}

GVariant* options(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (auto [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

std::optional<std::string> string_result(GVariant* results, const char* key) {
  if (results == nullptr) return std::nullopt;
  VariantPtr value(g_variant_lookup_value(results, key, nullptr));
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return std::string(g_variant_get_string(value.get(), nullptr));
  }
  return std::nullopt;
}

}  // namespace

std::string request_path(std::string_view unique_name, std::string_view token) {
  return std::string(PORTAL_PATH) + "/request/" + sender_part(unique_name) + "/" + std::string(token);
}

std::string session_path(std::string_view unique_name, std::string_view token) {
  return std::string(PORTAL_PATH) + "/session/" + sender_part(unique_name) + "/" + std::string(token);
}

std::expected<Session, std::string> open(const std::optional<std::string>& saved_token,
                                         const RestoreTokenCallback& on_token) {
  ContextScope context;

  // 1. The portal and its version.
  std::string bus_error;
  GDBusConnection* bus = session_bus(bus_error);
  if (bus == nullptr) return std::unexpected("no RemoteDesktop portal: " + bus_error);
  {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", REMOTE_DESKTOP, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &raw));
    ErrorPtr error(raw);
    if (!reply) {
      const bool no_interface =
          error && error->domain == G_DBUS_ERROR &&
          (error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE || error->code == G_DBUS_ERROR_UNKNOWN_PROPERTY ||
           error->code == G_DBUS_ERROR_INVALID_ARGS || error->code == G_DBUS_ERROR_UNKNOWN_METHOD);
      if (no_interface) {
        return std::unexpected(std::string("no RemoteDesktop portal: A portal frontend implementing `") +
                               REMOTE_DESKTOP + "` was not found");
      }
      return std::unexpected("no RemoteDesktop portal: " + message_of(error.get()));
    }
    VariantPtr value;
    {
      GVariant* inner = nullptr;
      g_variant_get(reply.get(), "(v)", &inner);
      value.reset(inner);
    }
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
      return std::unexpected(std::string("no RemoteDesktop portal: the version property is not a number"));
    }
    // 2. ConnectToEIS came with version 2.
    if (g_variant_get_uint32(value.get()) < 2) {
      return std::unexpected(std::string("the RemoteDesktop portal is too old for libei (needs v2)"));
    }
  }
  const std::string unique = g_dbus_connection_get_unique_name(bus);

  // 3. The session, whose handle must be the one the portal's naming rule gives.
  std::string session;
  {
    const std::string token = fresh_token();
    const std::string session_token = fresh_token();
    auto created = request(bus, context.get(), "CreateSession",
                           g_variant_new("(@a{sv})", options({{"handle_token", g_variant_new_string(token.c_str())},
                                                              {"session_handle_token",
                                                               g_variant_new_string(session_token.c_str())}})),
                           request_path(unique, token));
    if (!created) return std::unexpected("create session: " + created.error());
    if (created->code != 0) return std::unexpected("create session: " + response_error(created->code));
    auto handle = string_result(created->results.get(), "session_handle");
    if (!handle) return std::unexpected(std::string("create session: no session handle in the reply"));
    if (*handle != session_path(unique, session_token)) {
      return std::unexpected("create session: unexpected session handle " + *handle);
    }
    session = *handle;
  }

  // 4. Keyboard and pointer, persisting until the user revokes them.
  {
    const std::string token = fresh_token();
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&builder, "{sv}", "types", g_variant_new_uint32(3));
    if (saved_token) g_variant_builder_add(&builder, "{sv}", "restore_token", g_variant_new_string(saved_token->c_str()));
    g_variant_builder_add(&builder, "{sv}", "persist_mode", g_variant_new_uint32(2));
    auto selected = request(bus, context.get(), "SelectDevices",
                            g_variant_new("(o@a{sv})", session.c_str(), g_variant_builder_end(&builder)),
                            request_path(unique, token));
    if (!selected) return std::unexpected("select devices: " + selected.error());
    if (selected->code != 0) return std::unexpected("select devices: " + response_error(selected->code));
  }

  // 5. Start: the portal may ask the user now, for as long as the user takes.
  {
    const std::string token = fresh_token();
    auto started = request(bus, context.get(), "Start",
                           g_variant_new("(os@a{sv})", session.c_str(), "",
                                         options({{"handle_token", g_variant_new_string(token.c_str())}})),
                           request_path(unique, token));
    if (!started) return std::unexpected("start: " + started.error());
    if (started->code != 0) return std::unexpected("remote control was not allowed: " + response_error(started->code));
    if (auto restore = string_result(started->results.get(), "restore_token"); restore && on_token) {
      on_token(*restore);
    }
  }

  // 6. The EIS socket.
  support::net::Fd socket;
  {
    GError* raw = nullptr;
    GUnixFDList* fds = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus, PORTAL_NAME, PORTAL_PATH, REMOTE_DESKTOP, "ConnectToEIS",
        g_variant_new("(o@a{sv})", session.c_str(), options({})), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &fds, nullptr, &raw));
    ErrorPtr error(raw);
    std::unique_ptr<GUnixFDList, decltype(&g_object_unref)> fd_list(fds, g_object_unref);
    if (!reply) return std::unexpected("connect to EIS: " + message_of(error.get()));
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    if (!fd_list) return std::unexpected(std::string("EI socket: no descriptor came with the reply"));
    GError* get_raw = nullptr;
    const int fd = g_unix_fd_list_get(fd_list.get(), index, &get_raw);
    ErrorPtr get_error(get_raw);
    if (fd < 0) return std::unexpected("EI socket: " + message_of(get_error.get()));
    socket.reset(fd);
  }

  // 7-9. The EI handshake on it.
  return handshake(std::move(socket));
}

}  // namespace quorbel::input::emulation::libei
