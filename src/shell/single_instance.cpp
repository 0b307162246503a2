#include "shell/single_instance.hpp"

#include <unistd.h>

#include <climits>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace quorbel::shell {
namespace {

constexpr guint32 request_name_do_not_queue = 4;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
constexpr guint32 primary_owner = 1;              // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
constexpr guint32 already_owner = 4;              // DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER
constexpr int call_timeout_ms = 3000;

const char introspection_xml[] =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg type='as' name='argv' direction='in'/>"
    "      <arg type='s' name='cwd' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

auto logger() { return support::log::get("quorbel_lib::shell"); }

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* on_launch = static_cast<SingleInstance::OnLaunch*>(user_data);
  if (g_strcmp0(method, "ExecuteCallback") != 0 ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Unknown method");
    return;
  }
  std::vector<std::string> argv;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(iter, "&s", &arg)) argv.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string dir = cwd != nullptr ? cwd : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (*on_launch) {
    support::run_guarded(logger(), "[APP]", [&] { (*on_launch)(std::move(argv), std::move(dir)); });
  }
}

const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::vector<std::string>& argv, OnLaunch on_launch) {
  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  guard->on_launch_ = std::move(on_launch);
  GError* error = nullptr;
  guard->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (guard->bus_ == nullptr) {
    logger()->warn("[APP] No session bus, running without the single-instance guard: {}", take_error(error));
    return guard;
  }

  // The object is in place before the name is asked for, so a launch that finds the name
  // taken always finds someone to answer. Its calls go to the guard's own context, which
  // the guard's thread runs once the name is ours: a later launch waits for that answer,
  // and the UI thread may be busy for seconds on a loaded machine.
  guard->context_ = g_main_context_new();
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
  const std::string path(single_instance_path);
  g_main_context_push_thread_default(guard->context_);
  guard->registration_ = g_dbus_connection_register_object(guard->bus_, path.c_str(), node->interfaces[0], &vtable,
                                                           &guard->on_launch_, nullptr, &error);
  g_main_context_pop_thread_default(guard->context_);
  g_dbus_node_info_unref(node);
  if (guard->registration_ == 0) {
    logger()->warn("[APP] Cannot serve the single-instance guard, running without it: {}", take_error(error));
    return guard;
  }

  const std::string name(single_instance_name);
  GVariant* reply = g_dbus_connection_call_sync(
      guard->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), request_name_do_not_queue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      call_timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    logger()->warn("[APP] Cannot own the single-instance name, running without the guard: {}", take_error(error));
    return guard;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer == primary_owner || answer == already_owner) {
    guard->role_ = Role::first;
    guard->thread_ = std::thread([context = guard->context_, stop = guard->stop_] {
      support::set_thread_name("single-instance");
      g_main_context_push_thread_default(context);
      while (!stop->load()) g_main_context_iteration(context, TRUE);
      g_main_context_pop_thread_default(context);
    });
    return guard;
  }

  // Another instance holds the name: stop serving, tell it of this launch, and end.
  g_dbus_connection_unregister_object(guard->bus_, guard->registration_);
  guard->registration_ = 0;
  guard->role_ = Role::handed_over;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&args, "s", a.c_str());
  char cwd[PATH_MAX];
  const char* dir = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  const std::string iface(single_instance_interface);
  reply = g_dbus_connection_call_sync(guard->bus_, name.c_str(), path.c_str(), iface.c_str(), "ExecuteCallback",
                                      g_variant_new("(ass)", &args, dir), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                      call_timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    logger()->warn("[APP] The running instance did not answer: {}", take_error(error));
  } else {
    g_variant_unref(reply);
  }
  return guard;
}

SingleInstance::~SingleInstance() {
  if (bus_ != nullptr && registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  if (thread_.joinable()) {
    // A call being answered finishes first; none comes after the unregistration. The flag
    // is seen also when the thread has not begun to wait yet.
    stop_->store(true);
    g_main_context_wakeup(context_);
    thread_.join();
  }
  if (context_ != nullptr) g_main_context_unref(context_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

}  // namespace quorbel::shell
