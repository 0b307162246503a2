#pragma once
// One instance per desktop session, on the D-Bus session bus: the first instance owns
// "app.quorbel.SingleInstance" and serves ExecuteCallback(argument list, working
// directory) on "/app/quorbel/SingleInstance", interface "org.SingleInstance.DBus"; a later
// launch finds the name taken, makes that call with its own arguments and ends.

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorbel::shell {

inline constexpr std::string_view single_instance_name = "app.quorbel.SingleInstance";
inline constexpr std::string_view single_instance_path = "/app/quorbel/SingleInstance";
inline constexpr std::string_view single_instance_interface = "org.SingleInstance.DBus";

class SingleInstance {
 public:
  enum class Role {
    first,       // this process owns the name and serves later launches
    handed_over, // another instance runs; it was told of this launch, this one ends
    unguarded,   // no session bus (or the bus refused): run without the guard
  };
  // Called for every later launch with its arguments and directory, on the guard's own
  // thread: the later launch has its answer at once, however busy the UI thread is, so
  // the callback only passes requests on to the UI thread.
  using OnLaunch = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  // Claims the name. Never fails: a bus problem is logged as a warning and gives
  // `unguarded`. The guard keeps the name until the process ends; destroying it stops
  // its thread.
  static std::unique_ptr<SingleInstance> claim(const std::vector<std::string>& argv, OnLaunch on_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

 private:
  SingleInstance() = default;
  Role role_ = Role::unguarded;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  OnLaunch on_launch_;
  // The calls of later launches are dispatched here, by the guard's thread until stop_.
  GMainContext* context_ = nullptr;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace quorbel::shell
