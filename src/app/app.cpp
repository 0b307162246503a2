#include "app/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "input/capture/capture.hpp"
#include "input/clipboard/desktop.hpp"
#include "input/emulation/emulation.hpp"
#include "input/common/linux_setup.hpp"
#include "audio/pulse/capture.hpp"
#include "audio/pulse/playback.hpp"
#include "support/log.hpp"

namespace quorbel::app {

namespace {

std::size_t default_async_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores < 2 ? 2 : cores;
}

// The user's home: HOME when set and not empty, else the passwd entry's.
std::optional<std::string> home_dir(const input::EnvLookup& env,
                                    const std::function<std::optional<std::string>()>& passwd_home) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  if (passwd_home) {
    if (auto home = passwd_home(); home && !home->empty()) return home;
  }
  return std::nullopt;
}

// The XDG configuration directory: XDG_CONFIG_HOME when absolute, else ~/.config.
std::expected<std::filesystem::path, std::string> xdg_config_home(
    const input::EnvLookup& env, const std::function<std::optional<std::string>()>& passwd_home) {
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  auto home = home_dir(env, passwd_home);
  if (!home) return std::unexpected(std::string("no home directory: HOME is unset and this user has no passwd entry"));
  return std::filesystem::path(*home) / ".config";
}

// Fills the factories a caller left empty with the program's own.
input::InputPlatform complete_platform(input::InputPlatform platform) {
  auto real = real_input_platform();
  if (!platform.emulator) platform.emulator = std::move(real.emulator);
  if (!platform.capture) platform.capture = std::move(real.capture);
  if (!platform.clipboard) platform.clipboard = std::move(real.clipboard);
  return platform;
}

}  // namespace

// The one place where the platform backends are wired to the input service.
input::InputPlatform real_input_platform() {
  input::InputPlatform platform;
  platform.emulator = input::emulation::program_factory();
  platform.capture = [](input::capture::CaptureCallback callback, input::capture::GrabFlag grab) {
    return input::capture::start(std::move(callback), std::move(grab));
  };
  platform.clipboard = input::clipboard::platform_backend;
  return platform;
}

std::expected<void, std::string> real_setup_install() { return input::linux_setup::install(); }

std::optional<std::string> passwd_home_of_current_user() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

App::App(AppOptions options)
    : advertised_receivers(std::make_shared<discovery::AdvertisedReceivers>()),
      advertised_input(std::make_shared<discovery::AdvertisedInput>()),
      senders(std::make_shared<SenderState>(std::in_place, audio::pulse_capture_devices())),
      receivers(std::make_shared<ReceiverState>(std::in_place, advertised_receivers, audio::pulse_playback_devices())),
      discovery(std::make_shared<DiscoveryState>(std::in_place, advertised_receivers, advertised_input,
                                                 options.discovery_hooks)),
      virtual_mic(std::make_shared<VirtualMicState>()),
      input(std::make_shared<InputState>()),
      argv_(std::move(options.argv)),
      env_(std::move(options.env)),
      passwd_home_(std::move(options.passwd_home)),
      config_dir_(std::unexpected(std::string())),
      input_platform_(complete_platform(std::move(options.input_platform))),
      setup_install_(options.setup_install ? std::move(options.setup_install)
                                           : std::function<std::expected<void, std::string>()>(real_setup_install)),
      async_(std::make_unique<support::AsyncPool>(options.async_threads ? options.async_threads
                                                                         : default_async_threads())),
      blocking_(std::make_unique<support::BlockingPool>(options.blocking_threads)),
      tray_icon_png_(options.tray_icon_png),
      hostname_(options.discovery_hooks.hostname ? options.discovery_hooks.hostname
                                                 : std::function<std::string()>(discovery::get_hostname)) {
  if (!env_) env_ = input::process_env();
  auto base = xdg_config_home(env_, passwd_home_);
  if (base) {
    config_dir_ = *base / std::string(APP_IDENTIFIER);
  } else {
    config_dir_ = std::unexpected(base.error());
  }
}

App::~App() {
  // Continuations of bodies still running go to the async pool, so it stops last.
  blocking_->stop();
  async_->stop();
}

std::expected<std::filesystem::path, std::string> App::autostart_dir() const {
  auto base = xdg_config_home(env_, passwd_home_);
  if (!base) return std::unexpected(base.error());
  return *base / "autostart";
}

std::string App::device_name() const { return hostname_(); }

void shutdown_services(App& app) {
  if (auto guard = app.senders->lock()) {
    (*guard)->stop_all();
  }
  if (auto guard = app.receivers->lock()) {
    (*guard)->stop_all();
  }
  if (auto guard = app.input->lock()) {
    if (auto& service = **guard) service->stop();
  }
  if (auto guard = app.discovery->lock()) {
    (*guard)->stop();
  }
  if (auto guard = app.virtual_mic->lock()) {
    (void)(*guard)->destroy();
  }
}

void end_process(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace quorbel::app
