#include "support/app_rig.hpp"

namespace quorbel::testing {

std::expected<void, std::string> RecordingShell::make_tray(app::TraySpec spec) {
  note("tray");
  if (tray_error) return std::unexpected(*tray_error);
  std::lock_guard<std::mutex> lock(mutex_);
  tray_ = std::move(spec);
  return {};
}

std::expected<int, std::string> RecordingShell::run(app::RunHooks hooks) {
  note("run");
  if (auto setup = hooks.setup(); !setup) return std::unexpected(setup.error());
  hooks.on_exit_requested();
  hooks.on_exit();
  return 0;
}

std::vector<std::string> RecordingShell::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::optional<app::TraySpec> RecordingShell::tray() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tray_;
}

void RecordingShell::note(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

app::AppOptions rig_options(RigEnv env, std::vector<std::string> argv) {
  app::AppOptions options;
  options.argv = std::move(argv);
  options.env = [vars = env.vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  options.passwd_home = [home = env.passwd_home] { return home; };
  options.input_platform.emulator = [](input::emulation::EmulationContext)
      -> std::expected<std::unique_ptr<input::emulation::Emulator>, std::string> {
    return std::unexpected(std::string("no injection in tests"));
  };
  options.input_platform.capture = [](input::capture::CaptureCallback, input::capture::GrabFlag)
      -> std::expected<std::unique_ptr<input::capture::CaptureBackend>, std::string> {
    return std::unexpected(std::string("no capture in tests"));
  };
  options.input_platform.clipboard = []() -> std::expected<std::unique_ptr<input::clipboard::ClipboardBackend>, std::string> {
    return std::unexpected(std::string("no clipboard in tests"));
  };
  options.input_platform.env = options.env;
  options.setup_install = [] { return std::expected<void, std::string>(); };
  options.async_threads = 4;
  options.discovery_hooks.lan_address = [] { return std::optional<discovery::Ipv4Addr>(); };
  options.discovery_hooks.hostname = [] { return std::string("test-host"); };
  return options;
}

app::AppOptions rig_options(const std::filesystem::path& root, std::vector<std::string> argv) {
  RigEnv env;
  env.vars["XDG_CONFIG_HOME"] = (root / "config").string();
  env.vars["HOME"] = (root / "home").string();
  return rig_options(std::move(env), std::move(argv));
}

std::optional<Answer> PendingAnswer::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
  return answer_;
}

bool PendingAnswer::ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_.has_value();
}

int PendingAnswer::replies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_;
}

void PendingAnswer::set(Answer answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++replies_;
    if (!answer_) answer_ = std::move(answer);
  }
  cv_.notify_all();
}

std::shared_ptr<PendingAnswer> call_async(app::App& app, std::string_view name, const support::json::Json& args) {
  auto pending = std::make_shared<PendingAnswer>();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  app::route(app, name, args, [pending, returned](app::CommandResult result) {
    pending->set(Answer{std::move(result), std::this_thread::get_id(), !returned->load()});
  });
  returned->store(true);
  return pending;
}

std::optional<Answer> call(app::App& app, std::string_view name, const support::json::Json& args,
                           std::chrono::milliseconds timeout) {
  return call_async(app, name, args)->wait(timeout);
}

}  // namespace quorbel::testing
