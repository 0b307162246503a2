#include "app/startup.hpp"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "app/commands/routing/router.hpp"
#include "app/settings.hpp"
#include "app/tray_menu.hpp"
#include "input/controller/peer_resolver.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace quorbel::app {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib");
  return l;
}

}  // namespace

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
  return tray_menu::setup(app);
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
