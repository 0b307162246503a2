#pragma once
// The application: the five services behind their locks, the two cells through which
// they exchange what this device announces, the worker pools of the commands, the
// configuration directories, the shut-down and the one way the process ends. The
// start-up that builds it and wires it to a window layer is app/startup.hpp; the
// application's own code never calls into it.
//
// The window layer (GTK here, a headless stand-in in tests) is reached only through
// `ShellPort` of the window port, and reaches the application only through the hooks and
// the command router it is handed; nothing in this library knows how a window or a tray
// is drawn.
//
// Lock order: each state is locked alone, except the stream information, which holds
// `senders` and then `receivers`, always in that order. The virtual-microphone and input
// locks are never held together with another state's lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/receiver/receiver.hpp"
#include "audio/sender/sender_manager.hpp"
#include "discovery/discovery.hpp"
#include "input/input_service.hpp"
#include "port/window_port.hpp"
#include "support/guarded.hpp"
#include "support/pools.hpp"
#include "audio/pulse/virtual_audio.hpp"

namespace quorbel::app {

using port::APP_IDENTIFIER;
using port::MAIN_WINDOW;
using port::PRODUCT_NAME;
inline constexpr std::string_view MINIMIZED_ARG = "--minimized";

using SenderState = support::Guarded<audio::SenderManager>;
using ReceiverState = support::Guarded<audio::ReceiverHub>;
using DiscoveryState = support::Guarded<discovery::NetworkDiscovery>;
using VirtualMicState = support::Guarded<audio::VirtualMicManager>;
// Empty until start-up made the input service, and for good when it could not.
using InputState = support::Guarded<std::unique_ptr<input::InputService>>;

// The window port's types, by the names the application has always used for them.
using port::RunHooks;
using port::ShellPort;
using port::TrayItem;
using port::TraySpec;

// Where the application looks things up; tests replace every piece.
struct AppOptions {
  std::vector<std::string> argv;                   // the program name included
  input::EnvLookup env = input::process_env();     // XDG_CONFIG_HOME, HOME
  // The home directory of the passwd entry of this uid; none without an entry.
  std::function<std::optional<std::string>()> passwd_home;
  // The platform the input service drives; empty factories are filled with the real ones.
  input::InputPlatform input_platform;
  // The privileged input-device set-up behind input_setup_install; empty: the real one.
  std::function<std::expected<void, std::string>()> setup_install;
  std::size_t async_threads = 0;                   // 0: one per core, at least 2
  std::size_t blocking_threads = 512;
  discovery::DiscoveryHooks discovery_hooks = {};
  // The PNG the tray shows; empty: the icon built into the program. The bytes must
  // outlive the App.
  std::span<const std::uint8_t> tray_icon_png = {};
};

// The running application. One per process in the program; tests make fresh ones.
class App {
 public:
  explicit App(AppOptions options);
  // Stops the pools (queued tasks are cancelled). Services stop through their own teardown.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::vector<std::string>& argv() const { return argv_; }

  // XDG_CONFIG_HOME when set and absolute, else ".config" under HOME (when set and not
  // empty) or under the passwd entry's home, joined with "app.quorbel"; the error text
  // when there is no home directory at all. Resolved once, when the App is made.
  const std::expected<std::filesystem::path, std::string>& config_dir() const { return config_dir_; }
  // The directory the start-at-login entry goes into: $XDG_CONFIG_HOME/autostart when that
  // is set and absolute, else ~/.config/autostart.
  std::expected<std::filesystem::path, std::string> autostart_dir() const;

  // The two cells.
  const discovery::AdvertisedReceiversCell advertised_receivers;
  const discovery::AdvertisedInputCell advertised_input;

  // The five states, in the order they are made.
  const std::shared_ptr<SenderState> senders;
  const std::shared_ptr<ReceiverState> receivers;
  const std::shared_ptr<DiscoveryState> discovery;
  const std::shared_ptr<VirtualMicState> virtual_mic;
  const std::shared_ptr<InputState> input;

  // Set by the first sync_stream_configs of this App; never cleared.
  std::atomic<bool> configs_applied{false};

  support::AsyncPool& async_pool() { return *async_; }
  support::BlockingPool& blocking_pool() { return *blocking_; }

  // The window layer; none before app::run built it (and in tests that run no shell).
  ShellPort* shell() const { return shell_.load(); }
  void set_shell(ShellPort* shell) { shell_.store(shell); }

  // True once tray_menu::setup made the tray menu (its items can then be re-texted).
  bool tray_items_registered() const { return tray_items_.load(); }
  void register_tray_items() { tray_items_.store(true); }
  // The icon the options gave; empty for the program's own.
  std::span<const std::uint8_t> tray_icon_png() const { return tray_icon_png_; }

  const input::InputPlatform& input_platform() const { return input_platform_; }
  const std::function<std::expected<void, std::string>()>& setup_install() const { return setup_install_; }
  // This machine's host name, as the input service and discovery name it.
  std::string device_name() const;

 private:
  std::vector<std::string> argv_;
  input::EnvLookup env_;
  std::function<std::optional<std::string>()> passwd_home_;
  std::expected<std::filesystem::path, std::string> config_dir_;
  input::InputPlatform input_platform_;
  std::function<std::expected<void, std::string>()> setup_install_;
  std::unique_ptr<support::AsyncPool> async_;
  std::unique_ptr<support::BlockingPool> blocking_;
  std::atomic<ShellPort*> shell_{nullptr};
  std::atomic<bool> tray_items_{false};
  std::span<const std::uint8_t> tray_icon_png_;
  std::function<std::string()> hostname_;
};

// The passwd entry's home of the calling process's uid, none without one.
std::optional<std::string> passwd_home_of_current_user();

// The input platform of this program: the real emulation, capture and clipboard factories.
input::InputPlatform real_input_platform();
// The program's privileged input-device set-up.
std::expected<void, std::string> real_setup_install();

// Ends the process at once with this code, after flushing the logs and standard streams.
// Neither the states nor anything static is destroyed: worker threads that outlive the
// shut-down (a pool's task, the virtual-microphone thread) may still reach them.
[[noreturn]] void end_process(int code);

// Stops every service, in the order senders, receivers, input, discovery, virtual
// microphone, one lock at a time; a poisoned state is skipped. Harmless when repeated.
void shutdown_services(App& app);

}  // namespace quorbel::app
