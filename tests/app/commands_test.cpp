// The command surface: routing, argument reading, the blocking hop and the locked states.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "app/commands/args.hpp"
#include "app/commands/common.hpp"
#include "app/commands/table.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/rigs/app_rig.hpp"
#include "i18n/i18n.hpp"
#include "support/files.hpp"

using namespace std::chrono_literals;
using quorbel::app::App;
using quorbel::support::json::Json;
using namespace quorbel::testing;
namespace commands = quorbel::app::commands;

namespace {

template <typename T, typename F>
std::expected<std::string, std::string> map_value(std::expected<T, std::string> in, F f) {
  if (!in) return std::unexpected(in.error());
  return f(*in);
}

// The commands whose bodies run off the UI thread: the sixteen that may block, on the
// pools, and the start-at-login ones, in turn on the async pool. Written here apart from the
// table so that a command moved to another thread by mistake fails.
const std::set<std::string> ON_THE_POOLS = {
    "get_input_devices", "get_output_devices",    "remove_sender",          "start_sender",
    "stop_sender",       "remove_receiver",       "start_receiver",         "stop_receiver",
    "get_stream_info",   "sync_stream_configs",   "create_virtual_mic",     "destroy_virtual_mic",
    "get_virtual_mic_status", "get_virtual_mic_device_id", "set_virtual_mic_as_default", "input_setup_install",
    "plugin:autostart|is_enabled", "plugin:autostart|enable", "plugin:autostart|disable"};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { app_ = std::make_unique<App>(rig_options(dir_.path())); }
  void TearDown() override {
    quorbel::i18n::set_language("en");
    app_.reset();
  }
  Answer run(std::string_view name, const Json& args = Json::object()) {
    auto answer = call(*app_, name, args);
    EXPECT_TRUE(answer.has_value()) << name << " gave no answer";
    return answer.value_or(Answer{std::unexpected(std::string("no answer")), {}, false});
  }
  std::string ok(std::string_view name, const Json& args = Json::object()) {
    auto answer = run(name, args);
    EXPECT_TRUE(answer.result.has_value()) << name << ": " << (answer.result ? std::string() : answer.result.error());
    return answer.result.value_or("");
  }
  std::string fails(std::string_view name, const Json& args = Json::object()) {
    auto answer = run(name, args);
    EXPECT_FALSE(answer.result.has_value()) << name << " gave " << answer.result.value_or("");
    return answer.result.has_value() ? "" : answer.result.error();
  }
  TempDir dir_;
  std::unique_ptr<App> app_;
};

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

TEST_F(Commands, ArgumentKindsAcceptExactlyTheirForms) {
  struct Case {
    const char* kind;
    Json args;  // under key "k"
    bool ok;
    const char* part;  // of the error, or of the value's text
  };
  auto k = [](Json v) { return Json{{"k", std::move(v)}}; };
  const Case cases[] = {
      {"u16", k(30), true, "30"},
      {"u16", k(65535), true, "65535"},
      {"u16", Json::object(), false, "missing required key k"},
      {"u16", k(nullptr), false, "invalid type: null, expected u16"},
      {"u16", k("30"), false, "invalid type: string \"30\", expected u16"},
      {"u16", k(30.0), false, "floating point `30.0`"},
      {"u16", Json::parse(R"({"k":1e2})"), false, "floating point"},
      {"u16", k(-1), false, "integer `-1`"},
      {"u16", k(70000), false, "integer `70000`"},
      {"u16", k(3.5), false, "floating point `3.5`"},
      {"u32", k(4294967295u), true, "4294967295"},
      {"u32", k(4294967296ull), false, "integer `4294967296`"},
      {"u64", Json::parse(R"({"k":18446744073709551615})"), true, "18446744073709551615"},
      {"u64", k(-1), false, "integer `-1`"},
      {"u64", k(1.5), false, "floating point"},
      {"f32", k(1.5), true, "1.5"},
      {"f32", k(3), true, "3"},
      {"f32", Json::parse(R"({"k":1e39})"), true, "inf"},
      {"f32", Json::parse(R"({"k":-1e39})"), true, "-inf"},
      {"f32", k("1"), false, "expected f32"},
      {"f32", k(nullptr), false, "invalid type: null"},
      {"f32", Json::object(), false, "missing required key k"},
      {"text", k(" a "), true, " a "},
      {"text", k(""), true, ""},
      {"text", k(1), false, "expected a string"},
      {"text", k(nullptr), false, "invalid type: null"},
      {"text", Json::object(), false, "missing required key k"},
      {"text?", Json::object(), true, "none"},
      {"text?", k(nullptr), true, "none"},
      {"text?", k("x"), true, "x"},
      {"text?", k(1), false, "expected a string"},
      {"bool", k(true), true, "true"},
      {"bool", k("true"), false, "invalid type: string \"true\", expected a boolean"},
      {"bool", k(1), false, "expected a boolean"},
      {"bool", Json::array({1}), false, "missing required key k"},  // not an object: no keys
  };
  for (const auto& c : cases) {
    const std::string kind = c.kind;
    std::expected<std::string, std::string> got;
    if (kind == "u16") got = map_value(commands::arg<std::uint16_t>(c.args, "cmd", "k"), [](auto v) { return std::to_string(v); });
    if (kind == "u32") got = map_value(commands::arg<std::uint32_t>(c.args, "cmd", "k"), [](auto v) { return std::to_string(v); });
    if (kind == "u64") got = map_value(commands::arg<std::uint64_t>(c.args, "cmd", "k"), [](auto v) { return std::to_string(v); });
    if (kind == "f32") {
      got = map_value(commands::f32(c.args, "cmd", "k"), [](float v) {
        if (std::isinf(v)) return std::string(v < 0 ? "-inf" : "inf");
        std::ostringstream out;
        out << v;
        return out.str();
      });
    }
    if (kind == "text") got = commands::arg<std::string>(c.args, "cmd", "k");
    if (kind == "text?") got = map_value(commands::optional_text(c.args, "cmd", "k"), [](auto v) { return v.value_or("none"); });
    if (kind == "bool") got = map_value(commands::arg<bool>(c.args, "cmd", "k"), [](bool v) { return std::string(v ? "true" : "false"); });
    SCOPED_TRACE(kind + " " + c.args.dump());
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    if (c.ok) {
      EXPECT_EQ(*got, c.part);
    } else {
      EXPECT_NE(got.error().find(c.part), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("`k`"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("`cmd`"), std::string::npos) << got.error();
    }
  }
}

TEST_F(Commands, FirstBadArgumentStopsTheCommand) {
  auto error = fails("input_send_key", {{"code", 70000}, {"pressed", "true"}});
  EXPECT_NE(error.find("`code`"), std::string::npos) << error;
  EXPECT_NE(error.find("`input_send_key`"), std::string::npos) << error;
  error = fails("input_send_key", {{"code", 30}, {"pressed", "true"}});
  EXPECT_NE(error.find("`pressed`"), std::string::npos) << error;
  // All arguments are read before the checks: a missing destination is reported even
  // though the address is bad too.
  error = fails("start_sender", {{"id", "tx-1"}, {"targetIp", "bad"}});
  EXPECT_NE(error.find("`destinationId`"), std::string::npos) << error;
  // Extra keys are ignored; a missing "target" means no target (and the input service is
  // absent here, so the unavailable text comes back, not an argument error).
  error = fails("input_set_active", {{"extra", 1}});
  EXPECT_EQ(error, "Keyboard/mouse sharing is unavailable on this device");
}

TEST_F(Commands, StartSenderChecksTheAddressThenTheDestination) {
  auto added = Json::parse(ok("add_sender"));
  const std::string id = added["id"];
  struct Case {
    const char* ip;
    const char* destination;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {" 127.0.0.1", "rx-1", "Invalid IP address:  127.0.0.1"},
      {"127.0.0.1 ", "rx-1", "Invalid IP address: 127.0.0.1 "},
      {"127.0.0.1:45680", "rx-1", "Invalid IP address: 127.0.0.1:45680"},
      {"[::1]", "rx-1", "Invalid IP address: [::1]"},
      {"fe80::1%eth0", "rx-1", "Invalid IP address: fe80::1%eth0"},
      {"localhost", "rx-1", "Invalid IP address: localhost"},
      {"", "rx-1", "Invalid IP address: "},
      {"bad", "  ", "Invalid IP address: bad"},
      {"127.0.0.1", " \t ", "Select a destination receiver on the remote device"},
      {"127.0.0.1", "", "Select a destination receiver on the remote device"},
  };
  for (const auto& c : cases) {
    auto error = fails("start_sender", {{"id", id}, {"targetIp", c.ip}, {"destinationId", c.destination}});
    EXPECT_EQ(error, c.error);
  }
  // What follows a NUL is not dropped on the way to the address parser.
  const std::string with_nul("127.0.0.1\0 evil", 15);
  EXPECT_EQ(fails("start_sender", {{"id", id}, {"targetIp", with_nul}, {"destinationId", "rx-1"}}),
            "Invalid IP address: " + with_nul);
  EXPECT_FALSE(Json::parse(ok("get_stream_info"))["any_sender_running"].get<bool>());
  quorbel::i18n::set_language("pt-BR");
  EXPECT_EQ(fails("start_sender", {{"id", id}, {"targetIp", "x"}, {"destinationId", "rx"}}),
            "Endereço IP inválido: x");
  quorbel::i18n::set_language("en");
  EXPECT_EQ(fails("start_sender", {{"id", "tx-none"}, {"targetIp", "::1"}, {"destinationId", "rx"}}),
            "Unknown sender: tx-none");
  EXPECT_EQ(ok("start_sender", {{"id", id}, {"targetIp", "::1"}, {"destinationId", "  rx-12345678 "}}),
            "\"Connecting to ::1\"");
  auto info = Json::parse(ok("get_stream_info"));
  EXPECT_EQ(info["senders"][0]["target_endpoint_id"], "rx-12345678");
  EXPECT_EQ(info["senders"][0]["target_ip"], "::1");
  EXPECT_TRUE(info["any_sender_running"].get<bool>());
  EXPECT_EQ(ok("stop_sender", {{"id", id}}), "\"Sender stopped\"");
  EXPECT_EQ(fails("stop_sender", {{"id", id}}), "Sender is not running");
  EXPECT_EQ(fails("stop_sender", {{"id", "tx-gone"}}), "Unknown sender: tx-gone");
  EXPECT_EQ(ok("remove_sender", {{"id", "tx-gone"}}), "null");
}

TEST_F(Commands, StreamInfoAtStartIsEmpty) {
  EXPECT_EQ(ok("get_stream_info"),
            R"({"senders":[],"receivers":[],"inbound_sessions":0,"latency_ms":0,"any_sender_running":false,"any_receiver_running":false})");
  EXPECT_EQ(ok("get_virtual_mic_device_id"), "null");
  EXPECT_EQ(ok("get_platform_info"),
            R"({"platform":"linux","is_desktop":true,"supports_virtual_mic":true,"supports_playback_capture":false,"needs_runtime_permissions":false,"input_host":true,"input_capture":true,"input_receive":true,"tray_visible":true})");
  EXPECT_EQ(ok("remove_receiver", {{"id", "rx-none"}}), "null");
  EXPECT_EQ(fails("start_receiver", {{"id", "rx-none"}}), "Unknown receiver: rx-none");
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

TEST_F(Commands, EmptyInputStateIsUnavailableInTheLanguageOfTheMoment) {
  EXPECT_EQ(fails("get_input_status"), "Keyboard/mouse sharing is unavailable on this device");
  EXPECT_EQ(fails("input_setup_install"), "Keyboard/mouse sharing is unavailable on this device");
  EXPECT_EQ(ok("input_send_text", {{"text", "hi"}}), "null");
  EXPECT_EQ(ok("set_language", {{"language", "pt-BR"}}), "null");
  EXPECT_EQ(fails("get_input_status"), "O compartilhamento de teclado e mouse não está disponível neste dispositivo");
  EXPECT_EQ(fails("input_decide_pairing", {{"requestId", 1}, {"approve", true}}),
            "O compartilhamento de teclado e mouse não está disponível neste dispositivo");
  EXPECT_EQ(ok("input_send_key", {{"code", 30}, {"pressed", true}}), "null");
  for (const char* other : {"pt-br", "pt-BR ", "pt", "en"}) {
    ok("set_language", {{"language", other}});
    EXPECT_EQ(fails("get_input_status"), "Keyboard/mouse sharing is unavailable on this device") << other;
  }
}

TEST_F(Commands, OnScreenMotionWithAnInfinityTakesNoLock) {
  // The input lock is held by this thread: a command that tried to take it would hang.
  auto guard = app_->input->lock();
  ASSERT_TRUE(guard);
  auto pending = call_async(*app_, "input_send_motion", Json::parse(R"({"dx":1e39,"dy":0})"));
  auto answer = pending->wait(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result.value_or(""), "null");
  pending = call_async(*app_, "input_send_scroll", Json::parse(R"({"dx":0,"dy":-1e39})"));
  answer = pending->wait(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result.value_or(""), "null");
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

TEST_F(Commands, OfTwoRacingFirstSyncsExactlyOneApplies) {
  CapturedLog log("quorbel_lib::commands=info,warn");
  auto list = [](const char* id) {
    return Json{{"senders", Json::array({Json{{"id", id}, {"label", id}}})}, {"receivers", Json::array()}};
  };
  auto a = call_async(*app_, "sync_stream_configs", list("tx-aaaaaaaa"));
  auto b = call_async(*app_, "sync_stream_configs", list("tx-bbbbbbbb"));
  auto ra = a->wait(10s);
  auto rb = b->wait(10s);
  ASSERT_TRUE(ra && rb);
  ASSERT_TRUE(ra->result && rb->result);
  EXPECT_EQ(log.wait_count("[APP] UI reloaded; keeping the running streams", 1, 5s), 1u);
  auto info = Json::parse(ok("get_stream_info"));
  ASSERT_EQ(info["senders"].size(), 1u);
  const std::string kept = info["senders"][0]["id"];
  EXPECT_TRUE(kept == "tx-aaaaaaaa" || kept == "tx-bbbbbbbb") << kept;
  // A later call changes nothing and logs again.
  ok("sync_stream_configs", list("tx-cccccccc"));
  EXPECT_EQ(Json::parse(ok("get_stream_info"))["senders"][0]["id"], kept);
  EXPECT_EQ(log.wait_count("[APP] UI reloaded; keeping the running streams", 2, 5s), 2u);
}

TEST_F(Commands, FirstSyncMeetingAPoisonedHubStillCounts) {
  app_->receivers->poison_for_test();
  auto args = Json{{"senders", Json::array({Json{{"id", "tx-aaaaaaaa"}}})}, {"receivers", Json::array()}};
  EXPECT_TRUE(fails("sync_stream_configs", args).starts_with("Lock error: "));
  EXPECT_TRUE(app_->configs_applied.load());
  auto guard = app_->senders->lock();
  ASSERT_TRUE(guard);
  ASSERT_EQ((*guard)->slots().size(), 1u);
  EXPECT_EQ((*guard)->slots()[0].config.id, "tx-aaaaaaaa");
}

TEST_F(Commands, SettingsRoundTripThroughTheCommands) {
  EXPECT_EQ(ok("get_settings"), R"({"senders":[],"receivers":[],"canvas_layout":{}})");
  Json settings = {{"senders", Json::array()},
                   {"receivers", Json::array()},
                   {"canvas_layout", {{"b", {{"x", 1}, {"y", 2.5}}}, {"a", Json::array({3, 4})}}}};
  EXPECT_EQ(ok("save_settings", {{"settings", settings}}), "null");
  EXPECT_EQ(ok("get_settings"),
            R"({"senders":[],"receivers":[],"canvas_layout":{"a":{"x":3.0,"y":4.0},"b":{"x":1.0,"y":2.5}}})");
  auto error = fails("save_settings", {{"settings", {{"senders", nullptr}}}});
  EXPECT_NE(error.find("`settings`"), std::string::npos) << error;
}

// A settings file of bytes that are not UTF-8 (a disk error, a binary written over it) is
// set aside like any file that does not parse: the UI gets the defaults, and a receiver
// added afterwards is saved and still there after a restart.
TEST_F(Commands, SettingsThatAreNotUtf8AreSetAsideAndSavingWorksAgain) {
  const auto file = dir_.path() / "config" / "app.quorbel" / "settings.json";
  std::filesystem::create_directories(file.parent_path());
  const std::string garbage("{\"receivers\":[{\"label\":\"\xc3\x28\"}]}\xff");
  ASSERT_TRUE(quorbel::support::write_atomic(file, garbage));
  CapturedLog log("quorbel_lib::settings=warn");
  EXPECT_EQ(ok("get_settings"), R"({"senders":[],"receivers":[],"canvas_layout":{}})");
  EXPECT_TRUE(log.has("[SETTINGS] Unreadable " + file.string()));
  EXPECT_EQ(quorbel::support::read_file(file.string() + ".corrupt").value(), garbage);

  const Json receiver = Json::parse(ok("add_receiver", {{"deviceId", nullptr}}));
  Json settings = {{"senders", Json::array()}, {"receivers", Json::array({receiver})}, {"canvas_layout", Json::object()}};
  EXPECT_EQ(ok("save_settings", {{"settings", settings}}), "null");
  app_.reset();
  app_ = std::make_unique<App>(rig_options(dir_.path()));
  const Json after = Json::parse(ok("get_settings"));
  ASSERT_EQ(after["receivers"].size(), 1u) << after.dump();
  EXPECT_EQ(after["receivers"][0]["id"], receiver["id"]);
  EXPECT_EQ(after["receivers"][0]["label"], receiver["label"]);
}

// A position past a double's range reaches the UI as a number that reads as an infinity
// there too, and the rest of the file with it.
TEST_F(Commands, CoordinatePastTheDoubleRangeReachesTheUiWithTheRestOfTheFile) {
  const auto file = dir_.path() / "config" / "app.quorbel" / "settings.json";
  ASSERT_TRUE(quorbel::support::write_atomic(
      file, R"({"receivers":[{"id":"rx-0000000a","label":"Desk"}],"canvas_layout":{"self":{"x":1e999,"y":2}}})"));
  const std::string reply = ok("get_settings");
  EXPECT_NE(reply.find(R"("canvas_layout":{"self":{"x":1e+309,"y":2.0}})"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("label":"Desk")"), std::string::npos) << reply;
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
}

}  // namespace
