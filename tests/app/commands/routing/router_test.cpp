// The command surface: routing by name, the thread each command runs on, the blocking hop
// and the locked states.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "../commands_fixture.hpp"
#include "app/commands/common.hpp"
#include "app/commands/routing/router.hpp"
#include "app/commands/routing/table.hpp"
#include "app/startup.hpp"
#include "fixtures/common/captured_log.hpp"
#include "i18n/i18n.hpp"

using namespace std::chrono_literals;
using quorbel::app::App;
using quorbel::support::json::Json;
using namespace quorbel::testing;
namespace commands = quorbel::app::commands;

namespace {

// The commands whose bodies run off the UI thread: the sixteen that may block, on the
// pools, and the start-at-login ones, in turn on the async pool. Written here apart from the
// table so that a command moved to another thread by mistake fails.
const std::set<std::string> ON_THE_POOLS = {
    "get_input_devices", "get_output_devices",    "remove_sender",          "start_sender",
    "stop_sender",       "remove_receiver",       "start_receiver",         "stop_receiver",
    "get_stream_info",   "sync_stream_configs",   "create_virtual_mic",     "destroy_virtual_mic",
    "get_virtual_mic_status", "get_virtual_mic_device_id", "set_virtual_mic_as_default", "input_setup_install",
    "plugin:autostart|is_enabled", "plugin:autostart|enable", "plugin:autostart|disable"};

TEST_F(Commands, EachCommandAnswersOnTheThreadItsEntryNames) {
  using quorbel::app::commands::RunsOn;
  std::set<std::string> off_ui;
  for (const auto& entry : commands::command_table()) {
    if (entry.runs_on != RunsOn::ui_thread) off_ui.insert(std::string(entry.name));
    // Only the start-at-login commands take turns.
    EXPECT_EQ(entry.runs_on == RunsOn::pool_in_turn, entry.name.starts_with("plugin:autostart|")) << entry.name;
  }
  for (const auto& name : ON_THE_POOLS) EXPECT_TRUE(off_ui.count(name)) << name << " runs on the UI thread";
  for (const auto& name : off_ui) EXPECT_TRUE(ON_THE_POOLS.count(name)) << name << " runs off the UI thread";
  const auto caller = std::this_thread::get_id();
  for (const auto& entry : commands::command_table()) {
    auto answer = run(entry.name);
    if (entry.runs_on == RunsOn::ui_thread) {
      EXPECT_EQ(answer.thread, caller) << entry.name;
      EXPECT_TRUE(answer.answered_before_return) << entry.name;
    } else {
      EXPECT_NE(answer.thread, caller) << entry.name;
    }
  }
}

TEST_F(Commands, NamesMatchWholeAndByteForByte) {
  struct Case {
    const char* name;
    bool handled;
    const char* error_part;
  };
  const Case cases[] = {
      {"get_platform_info", true, nullptr},
      {"Get_platform_info", false, "not found"},
      {"get_platform_info ", false, "not found"},
      {"get_platform", false, "not found"},
      {"", false, "not found"},
      {"plugin:autostart|is_enabled", true, nullptr},
      {"plugin:autostart|IS_ENABLED", false, "not allowed"},
      {"plugin:shell|open", false, "not allowed"},
      {"plugin:autostart|enable ", false, "not allowed"},
  };
  for (const auto& c : cases) {
    auto pending = std::make_shared<PendingAnswer>();
    bool handled = quorbel::app::route(*app_, c.name, Json::object(),
                                       [pending](quorbel::app::CommandResult r) { pending->set({std::move(r), {}, false}); });
    EXPECT_EQ(handled, c.handled) << c.name;
    auto answer = pending->wait(5s);
    ASSERT_TRUE(answer) << c.name;
    if (c.error_part) {
      ASSERT_FALSE(answer->result) << c.name;
      EXPECT_NE(answer->result.error().find(c.error_part), std::string::npos) << answer->result.error();
      EXPECT_NE(answer->result.error().find(c.name), std::string::npos) << answer->result.error();
    } else {
      EXPECT_TRUE(answer->result) << c.name;
    }
  }
}

TEST_F(Commands, EachPoisonedStateFailsOrFallsBack) {
  struct Case {
    const char* state;
    const char* command;
    Json args;
    const char* expect;  // "Lock error" for the failure, else the exact value
  };
  const Json config = {{"id", "tx-00000001"}};
  const Case cases[] = {
      {"senders", "add_sender", Json::object(), "Lock error"},
      {"senders", "update_sender", {{"config", config}}, "Lock error"},
      {"senders", "stop_sender", {{"id", "tx-1"}}, "Lock error"},
      {"senders", "get_stream_info", Json::object(), "Lock error"},
      {"receivers", "add_receiver", Json::object(), "Lock error"},
      {"receivers", "start_receiver", {{"id", "rx-1"}}, "Lock error"},
      {"receivers", "get_stream_info", Json::object(), "Lock error"},
      {"discovery", "get_network_devices", Json::object(), "[]"},
      {"discovery", "get_this_device", Json::object(), "null"},
      {"mic", "get_virtual_mic_status", Json::object(), "Lock error"},
      {"mic", "get_virtual_mic_device_id", Json::object(), "Lock error"},
      {"input", "get_input_status", Json::object(), "Lock error"},
      {"input", "input_retry_backends", Json::object(), "Lock error"},
      {"input", "input_send_key", {{"code", 30}, {"pressed", true}}, "null"},
      {"input", "input_send_motion", {{"dx", 1}, {"dy", 2}}, "null"},
      {"input", "input_send_text", {{"text", "hi"}}, "null"},
  };
  for (const auto& c : cases) {
    App app(rig_options(dir_.path()));
    const std::string state = c.state;
    if (state == "senders") app.senders->poison_for_test();
    if (state == "receivers") app.receivers->poison_for_test();
    if (state == "discovery") app.discovery->poison_for_test();
    if (state == "mic") app.virtual_mic->poison_for_test();
    if (state == "input") app.input->poison_for_test();
    auto answer = call(app, c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    SCOPED_TRACE(state + " " + c.command);
    if (std::string(c.expect) == "Lock error") {
      ASSERT_FALSE(answer->result) << answer->result.value_or("");
      EXPECT_TRUE(answer->result.error().starts_with("Lock error: ")) << answer->result.error();
    } else {
      ASSERT_TRUE(answer->result) << answer->result.error();
      EXPECT_EQ(*answer->result, c.expect);
    }
  }
}

TEST_F(Commands, AsyncPoolStaysFreeWhileBodiesWait) {
  const std::size_t threads = app_->async_pool().size();
  std::vector<std::shared_ptr<PendingAnswer>> stops;
  {
    auto held = app_->senders->lock();
    ASSERT_TRUE(held);
    for (std::size_t i = 0; i < 2 * threads; ++i) stops.push_back(call_async(*app_, "stop_sender", {{"id", "tx-x"}}));
    const auto start = std::chrono::steady_clock::now();
    auto devices = call(*app_, "get_output_devices", Json::object(), 1s);
    ASSERT_TRUE(devices) << "the device list waited behind the held sender lock";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(devices->result);
    EXPECT_EQ(Json::parse(*devices->result)[0]["id"], "default");
    for (auto& stop : stops) EXPECT_FALSE(stop->ready());
  }
  for (auto& stop : stops) {
    auto answer = stop->wait(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result ? std::string() : answer->result.error(), "Unknown sender: tx-x");
    EXPECT_EQ(stop->replies(), 1);
  }
}

TEST_F(Commands, ThrowingBodyGivesThePoolTextAndPoisonsItsState) {
  auto pending = std::make_shared<PendingAnswer>();
  auto senders = app_->senders;
  commands::off_main_reply<commands::Null>(
      *app_,
      [senders]() -> std::expected<commands::Null, std::string> {
        auto guard = senders->lock();
        throw std::runtime_error("boom");
      },
      [pending](quorbel::app::CommandResult r) { pending->set({std::move(r), std::this_thread::get_id(), false}); });
  auto answer = pending->wait(5s);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->result);
  EXPECT_TRUE(answer->result.error().starts_with("task ")) << answer->result.error();
  EXPECT_TRUE(answer->result.error().ends_with(" failed: boom")) << answer->result.error();
  auto error = fails("get_stream_info");
  EXPECT_TRUE(error.starts_with("Lock error: ")) << error;
  EXPECT_TRUE(fails("add_sender").starts_with("Lock error: "));
}

TEST_F(Commands, ThrowingUiBodyRepliesItsFailureAndPoisonsItsState) {
  // The set-up probes of get_input_status read the environment on the UI thread, under
  // the input state's lock: an environment that throws there is a body failing abnormally.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto options = rig_options(dir_.path());
  auto env = options.input_platform.env;
  options.input_platform.env = [armed, env](const char* name) -> std::optional<std::string> {
    if (armed->load()) throw std::runtime_error("environment gone");
    return env(name);
  };
  app_ = std::make_unique<App>(std::move(options));
  quorbel::app::start_input(*app_);
  ASSERT_TRUE(run("get_input_status").result);

  CapturedLog log("quorbel_lib=info,warn");
  armed->store(true);
  auto answer = call(*app_, "get_input_status");
  ASSERT_TRUE(answer) << "a throwing body left its request unanswered";
  EXPECT_TRUE(answer->answered_before_return);
  EXPECT_EQ(answer->result ? std::string() : answer->result.error(),
            "Command get_input_status failed: environment gone");
  EXPECT_TRUE(log.has("[APP] Command get_input_status failed: environment gone"));
  armed->store(false);
  EXPECT_TRUE(app_->input->is_poisoned());
  for (const char* name : {"get_input_status", "input_release_control", "input_retry_backends"}) {
    EXPECT_TRUE(fails(name).starts_with("Lock error: ")) << name;
  }
  // The other states and the UI thread's other commands go on.
  EXPECT_TRUE(run("add_sender").result);
  EXPECT_TRUE(run("get_platform_info").result);
}

}  // namespace
