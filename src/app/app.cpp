#include "app/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "app/commands.hpp"
#include "app/desktop.hpp"
#include "input/capture/capture.hpp"
#include "input/clipboard/desktop.hpp"
#include "input/emulation/emulation.hpp"
#include "input/common/linux_setup.hpp"
#include "input/controller/peer_resolver.hpp"
#include "app/settings.hpp"
#include "audio/pulse/capture.hpp"
#include "audio/pulse/playback.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace quorbel::app {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib");
  return l;
}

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

bool start_virtual_mic_thread(const std::shared_ptr<VirtualMicState>& state) {
  try {
    std::thread([state] {
      support::run_guarded(logger(), "[APP]", [&] {
        std::expected<audio::VirtualMicStatus, std::string> created;
        {
          auto guard = state->lock();
          if (!guard) return;
          created = (*guard)->create();
        }
        if (created) {
          logger()->info("[APP] Virtual microphone created: {}", created->display_name);
        } else {
          logger()->warn("[APP] Failed to create virtual microphone: {}", created.error());
        }
      });
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void start_input(App& app) {
  const auto& dir = app.config_dir();
  if (!dir) {
    logger()->error("[INPUT] No config dir: {}", dir.error());
    return;
  }
  auto resolver = input::make_peer_resolver(app.discovery);
  auto service = input::InputService::create(*dir, app.device_name(), std::move(resolver), app.advertised_input,
                                             app.input_platform());
  if (!service) {
    logger()->error("[INPUT] Keyboard/mouse sharing unavailable: {}", service.error());
    return;
  }
  (*service)->apply();
  std::unique_ptr<input::InputService> previous;
  {
    auto guard = app.input->lock();
    if (guard) {
      previous = std::exchange(**guard, std::move(*service));
    }
  }
  // A service that could not be stored, or one stored before, is torn down unlocked.
  service->reset();
  previous.reset();
}

std::expected<void, std::string> setup(App& app) {
  settings::migrate_config_dir(app);
  start_input(app);
  if (auto guard = app.discovery->lock()) {
    (*guard)->start();
  }
  if (!start_virtual_mic_thread(app.virtual_mic)) {
    return std::unexpected(std::string("Failed to start the virtual microphone thread"));
  }
  return desktop::setup(app);
}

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

RunHooks make_run_hooks(App& app) {
  RunHooks hooks;
  hooks.setup = [&app] { return setup(app); };
  hooks.on_close_request = [&app](const std::string&) {
    if (auto* shell = app.shell()) shell->hide_main_window();
    return true;
  };
  hooks.on_exit_requested = [&app] { shutdown_services(app); };
  hooks.on_exit = [&app] { shutdown_services(app); };
  return hooks;
}

port::CommandRouter command_router(App& app) {
  return [&app](const std::string& command, port::CommandArgs args, port::CommandReply reply) {
    route(app, command, std::move(args), std::move(reply));
  };
}

void end_process(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  ::_exit(code);
}

int run(int argc, char** argv, ShellFactory factory) { return run(argc, argv, std::move(factory), AppOptions{}); }

int run(int argc, char** argv, ShellFactory factory, AppOptions options) {
  try {
    support::log::init_from_env();
  } catch (...) {
    // The program goes on without its filter.
  }
  options.argv.clear();
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i] ? argv[i] : "");
  if (!options.passwd_home) options.passwd_home = passwd_home_of_current_user;
  // Lives until the process ends: the services stop through the shut-down sequence, and
  // worker threads may still reach the states while the process winds down.
  auto* app = new App(std::move(options));
  auto built = factory(*app);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  if (!*built) return 0;  // handed to the running instance
  // Lives until the process ends too: a late request (a pool's task re-texting the tray,
  // say) may still reach it.
  ShellPort* shell = built->release();
  app->set_shell(shell);
  auto code = shell->run(make_run_hooks(*app));
  if (!code) {
    // A start-up that failed half-way (no tray, say) has already started services; they
    // stop as on a quit, or their threads would still run while the process ends.
    shutdown_services(*app);
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 1;
  }
  // The loop's exit hooks ran the shut-down sequence before run returned.
  return *code;
}

}  // namespace quorbel::app
