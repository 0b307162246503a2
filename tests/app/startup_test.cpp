// Start-up, the shut-down after it and the run hooks, against a window layer that records
// what it is asked to do.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/commands/routing/router.hpp"
#include "app/startup.hpp"
#include "app/tray_menu.hpp"
#include "file_text.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/env/pulse_server.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/rigs/app_rig.hpp"
#include "fixtures/rigs/packet_feeder.hpp"
#include "i18n/i18n.hpp"

using namespace std::chrono_literals;
using quorbel::app::App;
using quorbel::support::json::Json;
using namespace quorbel::testing;
namespace tray_menu = quorbel::app::tray_menu;
namespace fs = std::filesystem;

namespace {

bool input_stored(App& app) {
  auto guard = app.input->lock();
  return guard && static_cast<bool>(**guard);
}

// Whether something accepts TCP connections on the loopback port.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

constexpr std::uint16_t INPUT_PORT = 45681;

bool mic_modules_loaded(const PulseServer& pulse) {
  auto modules = pulse.pactl({"list", "short", "modules"});
  return modules && modules->find("quorbel_virtual_mic") != std::string::npos;
}

// Stores input settings with receiving on in dir's configuration, as a user would.
void store_receiving_on(const fs::path& dir) {
  App app(rig_options(dir));
  quorbel::app::start_input(app);
  auto status = call(app, "set_input_settings", {{"settings", {{"receive_enabled", true}}}});
  ASSERT_TRUE(status && status->result) << (status ? status->result.error() : "no answer");
  ASSERT_TRUE(eventually([] { return accepts(INPUT_PORT); }, 10s)) << "receiving on never listened";
  quorbel::app::shutdown_services(app);
  ASSERT_TRUE(eventually([] { return !accepts(INPUT_PORT); }, 10s));
}

bool discovery_running(App& app) {
  auto guard = app.discovery->lock();
  return guard && (*guard)->is_running();
}

class Startup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No sound server: the virtual microphone cannot be made.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quorbel-test-pulse", 1);
  }
  void TearDown() override { quorbel::i18n::set_language("en"); }

  std::unique_ptr<App> make(quorbel::app::AppOptions options) {
    auto app = std::make_unique<App>(std::move(options));
    app->set_shell(&shell_);
    return app;
  }
  void stop(App& app) { quorbel::app::shutdown_services(app); }

  TempDir dir_;
  RecordingShell shell_;
};

TEST_F(Startup, SetupStartsInputDiscoveryAndTheTray) {
  CapturedLog log("quorbel_lib=info,warn");
  auto app = make(rig_options(dir_.path()));
  auto done = quorbel::app::setup(*app);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(input_stored(*app));
  EXPECT_TRUE(discovery_running(*app));
  EXPECT_TRUE(fs::exists(dir_.path() / "config" / "app.quorbel" / "identity.key"));
  auto tray = shell_.tray();
  ASSERT_TRUE(tray);
  ASSERT_EQ(tray->items.size(), 2u);
  EXPECT_EQ(tray->items[0].id, "show");
  EXPECT_EQ(tray->items[0].text, "Show Quorbel");
  EXPECT_EQ(tray->items[1].id, "quit");
  EXPECT_EQ(tray->items[1].text, "Quit");
  EXPECT_EQ(tray->tooltip, "Quorbel");
  auto size = tray_menu::read_rgba_png_header(tray->icon_png);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 32u);
  EXPECT_EQ(size->height, 32u);
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"tray"}));
  // No sound server: only a warning, start-up is complete all the same.
  EXPECT_EQ(log.wait_count("[APP] Failed to create virtual microphone: ", 1, 15s), 1u);
  stop(*app);
  EXPECT_FALSE(discovery_running(*app));
}

TEST_F(Startup, PlatformInfoSaysWhetherATrayShowsTheIcon) {
  auto app = make(rig_options(dir_.path()));
  for (bool shown : {true, false, true}) {
    shell_.tray_shown = shown;
    auto info = call(*app, "get_platform_info");
    ASSERT_TRUE(info && info->result);
    EXPECT_EQ(Json::parse(*info->result)["tray_visible"], shown) << *info->result;
  }
}

TEST_F(Startup, NoConfigDirLeavesInputUnavailableAndTheRestRuns) {
  CapturedLog log("quorbel_lib=info,warn");
  auto app = make(rig_options(RigEnv{}));
  ASSERT_TRUE(quorbel::app::setup(*app));
  EXPECT_TRUE(log.has("[INPUT] No config dir: "));
  EXPECT_FALSE(input_stored(*app));
  EXPECT_TRUE(discovery_running(*app));
  EXPECT_TRUE(shell_.tray());
  auto status = call(*app, "get_input_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->result.has_value() ? "" : status->result.error(),
            "Keyboard/mouse sharing is unavailable on this device");
  auto settings = call(*app, "get_settings");
  ASSERT_TRUE(settings && !settings->result);
  EXPECT_TRUE(settings->result.error().starts_with("Failed to resolve app config dir: "));
  stop(*app);
}

TEST_F(Startup, IdentityThatCannotBeWrittenLeavesInputUnavailable) {
  CapturedLog log("quorbel_lib=info,warn");
  // A file where the configuration directory's parent belongs.
  std::ofstream(dir_.path() / "config") << "a file";
  auto app = make(rig_options(dir_.path()));
  ASSERT_TRUE(quorbel::app::setup(*app));
  EXPECT_TRUE(log.has("[INPUT] Keyboard/mouse sharing unavailable: "));
  EXPECT_FALSE(input_stored(*app));
  EXPECT_TRUE(discovery_running(*app));
  stop(*app);
}

TEST_F(Startup, PoisonedInputStateDropsTheNewService) {
  store_receiving_on(dir_.path());
  auto app = make(rig_options(dir_.path()));
  app->input->poison_for_test();
  quorbel::app::start_input(*app);
  EXPECT_TRUE(app->input->is_poisoned());
  // The service was made and applied (it listened), then torn down: the port is closed
  // and nothing is advertised.
  EXPECT_TRUE(eventually([] { return !accepts(INPUT_PORT); }, 10s)) << "the new service survived";
  EXPECT_FALSE(accepts(INPUT_PORT));
  EXPECT_FALSE(app->advertised_input->snapshot_or_default().has_value());

  // The same settings with a state that can be had: the service is stored and listens.
  auto stored = make(rig_options(dir_.path()));
  quorbel::app::start_input(*stored);
  EXPECT_TRUE(input_stored(*stored));
  EXPECT_TRUE(eventually([] { return accepts(INPUT_PORT); }, 10s));
  stop(*stored);
}

TEST_F(Startup, LegacyDirectoryMovesBeforeTheInputServiceReadsIt) {
  store_receiving_on(dir_.path() / "old");
  const fs::path config = dir_.path() / "config";
  fs::create_directories(config);
  fs::rename(dir_.path() / "old" / "config" / "app.quorbel", config / "dev.kovadel.quorbel");
  const std::string key = slurp(config / "dev.kovadel.quorbel" / "identity.key");
  ASSERT_FALSE(key.empty());

  CapturedLog log("quorbel_lib=info,warn");
  auto app = make(rig_options(dir_.path()));
  ASSERT_TRUE(quorbel::app::setup(*app));
  EXPECT_TRUE(log.has("[APP] Moved settings from " + (config / "dev.kovadel.quorbel").string()));
  // The moved identity and input settings are the ones in use: same key, receiving on.
  EXPECT_EQ(slurp(config / "app.quorbel" / "identity.key"), key);
  EXPECT_FALSE(fs::exists(config / "dev.kovadel.quorbel"));
  EXPECT_TRUE(eventually([] { return accepts(INPUT_PORT); }, 10s));
  stop(*app);
}

TEST_F(Startup, LegacyDirectoryThatCannotBeMovedIsLoggedAndStartUpGoesOn) {
  const fs::path config = dir_.path() / "config";
  fs::create_directories(config / "com.app.tolvek");
  std::ofstream(config / "com.app.tolvek" / "settings.json") << "{}";
  // A link to nowhere where the current directory belongs: it cannot be examined, so the
  // move is tried, and a directory cannot be renamed over it.
  fs::create_symlink(dir_.path() / "nowhere", config / "app.quorbel");
  CapturedLog log("quorbel_lib=info,warn");
  auto app = make(rig_options(dir_.path()));
  ASSERT_TRUE(quorbel::app::setup(*app));
  EXPECT_TRUE(log.has("[APP] Couldn't move settings from " + (config / "com.app.tolvek").string() + ": "))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(fs::exists(config / "com.app.tolvek" / "settings.json"));
  EXPECT_TRUE(shell_.tray());
  EXPECT_TRUE(discovery_running(*app));
  stop(*app);
}

TEST_F(Startup, TrayFailureEndsStartUpThroughRun) {
  shell_.tray_error = "no tray here";
  auto app = make(rig_options(dir_.path()));
  auto done = quorbel::app::setup(*app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no tray here");
  EXPECT_FALSE(app->tray_items_registered());
  stop(*app);

  // The whole program: the error is printed and the exit status is a failure.
  char arg0[] = "quorbel";
  char* argv[] = {arg0, nullptr};
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "run-config").c_str(), 1);
  testing::internal::CaptureStderr();
  int code = quorbel::app::run(1, argv, [](App&) -> std::expected<std::unique_ptr<quorbel::app::ShellPort>, std::string> {
    auto shell = std::make_unique<RecordingShell>();
    shell->tray_error = "no tray here";
    return shell;
  });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_NE(printed.find("no tray here"), std::string::npos) << printed;
  ::unsetenv("XDG_CONFIG_HOME");
}

// An icon that is not one, through the whole program: the set-up's error is logged with
// its reason and printed, the services the set-up started stop, the window layer is never
// asked for a tray, and the process ends where it always ends, with status 1.
TEST_F(Startup, ABrokenTrayIconEndsTheProgramThroughRunAndEndProcess) {
  // run keeps its App until the process ends, so the bytes do too.
  static const std::uint8_t NOT_A_PNG[40] = {'G', 'I', 'F', '8', '9', 'a'};
  char arg0[] = "quorbel";
  char* argv[] = {arg0, nullptr};
  App* seen = nullptr;
  RecordingShell* made = nullptr;
  auto factory = [&](App& app) -> std::expected<std::unique_ptr<quorbel::app::ShellPort>, std::string> {
    seen = &app;
    auto shell = std::make_unique<RecordingShell>();
    made = shell.get();
    return shell;
  };
  auto options = [&] {
    auto o = rig_options(dir_.path());
    o.tray_icon_png = NOT_A_PNG;
    return o;
  };
  {
    CapturedLog log("quorbel_lib=info,warn");
    testing::internal::CaptureStderr();
    const int code = quorbel::app::run(1, argv, factory, options());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_NE(printed.find("Failed to load tray icon\n"), std::string::npos) << printed;
    EXPECT_TRUE(log.has("[APP] Failed to load tray icon: not a PNG")) << ::testing::PrintToString(log.lines());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->calls(), (std::vector<std::string>{"run"}));
    ASSERT_NE(seen, nullptr);
    EXPECT_TRUE(input_stored(*seen));  // the set-up got as far as the tray
    EXPECT_FALSE(discovery_running(*seen)) << "the failed start-up left discovery running";
    EXPECT_FALSE(seen->tray_items_registered());
  }

  // As the program's entry does it: end_process with run's code. Status 1, not a signal.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int code = quorbel::app::run(1, argv, factory, options());
        std::fprintf(stderr, "discovery running at the end: %d\n", seen != nullptr && discovery_running(*seen));
        quorbel::app::end_process(code);
      },
      ::testing::ExitedWithCode(1), "Failed to load tray icon\n.*discovery running at the end: 0");
}

TEST_F(Startup, SecondInstanceEndsAtTheFactoryWithCodeZero) {
  char arg0[] = "quorbel";
  char* argv[] = {arg0, nullptr};
  App* seen = nullptr;
  int code = quorbel::app::run(1, argv, [&](App& app) -> std::expected<std::unique_ptr<quorbel::app::ShellPort>, std::string> {
    seen = &app;
    return std::unique_ptr<quorbel::app::ShellPort>();
  });
  EXPECT_EQ(code, 0);
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(discovery_running(*seen));
  EXPECT_FALSE(input_stored(*seen));
  code = quorbel::app::run(1, argv, [](App&) -> std::expected<std::unique_ptr<quorbel::app::ShellPort>, std::string> {
    return std::unexpected(std::string("cannot build"));
  });
  EXPECT_EQ(code, 1);
}

TEST_F(Startup, ShutdownRunsThreeTimesAndSkipsAPoisonedReceiverState) {
  if (auto why = PulseServer::missing()) GTEST_SKIP() << *why;
  auto pulse = PulseServer::start();
  ASSERT_TRUE(pulse) << pulse.error();
  store_receiving_on(dir_.path());
  auto app = make(rig_options(dir_.path()));
  ASSERT_TRUE(quorbel::app::setup(*app));
  // Something for every step to stop: a connecting sender (no receiver answers), an input
  // receiver listening, discovery, the virtual microphone.
  ASSERT_TRUE(eventually([&] { return mic_modules_loaded(**pulse); }, 20s)) << "no virtual microphone";
  ASSERT_TRUE(eventually([] { return accepts(INPUT_PORT); }, 10s));
  auto added = call(*app, "add_sender");
  ASSERT_TRUE(added && added->result);
  const std::string tx = Json::parse(*added->result)["id"];
  auto started = call(*app, "start_sender", {{"id", tx}, {"targetIp", "127.0.0.1"}, {"destinationId", "rx-x"}});
  ASSERT_TRUE(started && started->result) << (started ? started->result.error() : "no answer");
  auto idle = call(*app, "add_sender");  // stays idle
  ASSERT_TRUE(idle && idle->result);

  app->receivers->poison_for_test();
  for (int i = 0; i < 3; ++i) quorbel::app::shutdown_services(*app);
  {
    auto guard = app->senders->lock();
    ASSERT_TRUE(guard);
    ASSERT_EQ((*guard)->slots().size(), 2u);  // idle senders are left as they are
    for (auto& slot : (*guard)->slots()) EXPECT_EQ(slot.sender.status(), quorbel::audio::SenderStatus::Idle);
  }
  // The steps after the poisoned one ran: input, discovery, the microphone.
  EXPECT_TRUE(eventually([] { return !accepts(INPUT_PORT); }, 10s)) << "the input receiver still listens";
  EXPECT_TRUE(input_stored(*app));  // the service stays stored, stopped
  EXPECT_FALSE(discovery_running(*app));
  EXPECT_FALSE(mic_modules_loaded(**pulse)) << "the virtual microphone outlived the shut-down";
  auto hooks = quorbel::app::make_run_hooks(*app);
  EXPECT_TRUE(hooks.on_close_request("main"));
  EXPECT_EQ(shell_.calls().back(), "hide");
}

TEST_F(Startup, ShutdownWithoutAnInputService) {
  auto app = make(rig_options(RigEnv{}));
  ASSERT_TRUE(quorbel::app::setup(*app));
  quorbel::app::shutdown_services(*app);
  quorbel::app::shutdown_services(*app);
  EXPECT_FALSE(discovery_running(*app));
}

}  // namespace
