// Two devices, each the whole application in its own network namespace with its own
// sound server and configuration directory, driven through their commands only.
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "fixtures/common/eventually.hpp"
#include "fixtures/common/subprocess.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/env/netns_lab.hpp"
#include "fixtures/env/pulse_server.hpp"
#include "fixtures/rigs/headless_device.hpp"
#include "support/text/json.hpp"

using namespace std::chrono_literals;
using namespace quorbel::testing;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t NO_PASSWD_UID = 54321;

class ShellCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = PulseServer::missing()) GTEST_SKIP() << *missing;
    if (::getpwuid(NO_PASSWD_UID) != nullptr) GTEST_SKIP() << "uid " << NO_PASSWD_UID << " has a passwd entry here";
    auto lab = NetnsLab::create(2);
    if (!lab) GTEST_SKIP() << lab.error();
    lab_ = std::move(*lab);
    for (int i = 0; i < 2; ++i) {
      auto pulse = PulseServer::start();
      ASSERT_TRUE(pulse) << pulse.error();
      pulse_[i] = std::move(*pulse);
    }
  }

  // Starts device i; `env` are the variables given to it (nothing else of ours).
  std::unique_ptr<HeadlessDevice> start(int i, std::vector<std::string> prefix, std::vector<std::string> env) {
    std::vector<std::string> argv = lab_->exec_prefix(i);
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back("env");
    argv.push_back("-i");
    argv.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    argv.push_back("PULSE_SERVER=" + pulse_[i]->address());
    argv.push_back("QUORBEL_LOG=warn");
    argv.insert(argv.end(), env.begin(), env.end());
    // A run as another user starts a copy that user can reach: the build tree may lie in
    // a home only its owner may enter (root's is 0700).
    argv.push_back(prefix.empty() ? std::string(QUORBEL_HEADLESS) : staged_program());
    auto process = Subprocess::start(argv, true);
    EXPECT_TRUE(process) << process.error();
    if (!process) return nullptr;
    auto device = std::make_unique<HeadlessDevice>(i == 0 ? "A" : "B", std::move(*process));
    EXPECT_TRUE(device->wait_event("ready")) << "device " << i << " did not start";
    return device;
  }
  std::unique_ptr<HeadlessDevice> start_normal(int i) {
    return start(i, {}, {"HOME=" + (home_.path() / std::to_string(i)).string(),
                         "XDG_CONFIG_HOME=" + (home_.path() / std::to_string(i) / "config").string()});
  }

  // The headless program copied into a directory every user may enter.
  std::string staged_program() {
    const auto program = stage_.path() / "quorbel_headless";
    if (!std::filesystem::exists(program)) {
      std::filesystem::copy_file(QUORBEL_HEADLESS, program);
      std::filesystem::permissions(program, std::filesystem::perms(0755));
      std::filesystem::permissions(stage_.path(), std::filesystem::perms(0755));
    }
    return program.string();
  }

  bool mic_modules_loaded(int i) {
    auto modules = pulse_[i]->pactl({"list", "short", "modules"});
    return modules && modules->find("quorbel_virtual_mic") != std::string::npos;
  }

  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<PulseServer> pulse_[2];
  TempDir home_;
  TempDir stage_{"quorbel-stage"};
};

TEST_F(ShellCore, TwoDevicesStreamPairAndQuit) {
  auto a = start_normal(0);
  auto b = start_normal(1);
  ASSERT_TRUE(a && b);
  const std::string ip_a = lab_->ip(0);
  const std::string ip_b = lab_->ip(1);

  // A offers a receiver; B sees it in A's announcement and streams to it.
  Json receiver = a->value("add_receiver");
  const std::string rx = receiver["id"];
  // The sound server's null sinks can come up a moment after the server answers.
  auto started = a->poll("start_receiver", [](const Json& v) { return v == "Receiver started"; }, 10s, {{"id", rx}});
  ASSERT_TRUE(started) << "A's receiver never started";
  auto seen = b->poll(
      "get_network_devices",
      [&](const Json& devices) {
        auto d = find_device(devices, ip_a);
        return d && !(*d)["receivers"].empty() && (*d)["receivers"][0]["id"] == rx;
      },
      10s);
  ASSERT_TRUE(seen) << "B never listed A with its receiver";
  Json sender = b->value("add_sender");
  const std::string tx = sender["id"];
  EXPECT_EQ(b->value("start_sender", {{"id", tx}, {"targetIp", ip_a}, {"destinationId", rx}}), "Connecting to " + ip_a);
  auto streaming = b->poll("get_stream_info", [](const Json& info) { return info["senders"][0]["status"] == "streaming"; }, 20s);
  ASSERT_TRUE(streaming) << "B's sender never streamed";
  auto inbound = a->poll("get_stream_info", [](const Json& info) { return info["inbound_sessions"] == 1; }, 10s);
  ASSERT_TRUE(inbound) << "A never showed the inbound session";
  EXPECT_EQ((*inbound)["receivers"][0]["inbound_sessions"], 1);
  EXPECT_TRUE((*inbound)["any_receiver_running"].get<bool>());

  // B's settings survive a restart of B.
  Json saved = {{"senders", Json::array({(*streaming)["senders"][0]})},
                {"receivers", Json::array()},
                {"canvas_layout", {{"node-a", {{"x", 10}, {"y", -2.5}}}}}};
  for (auto key : {"running", "status", "last_error"}) saved["senders"][0].erase(key);
  EXPECT_TRUE(b->value("save_settings", {{"settings", saved}}).is_null());
  const Json before = b->value("get_settings");
  b->send({{"tray", "quit"}});
  EXPECT_EQ(b->wait_exit(20s), std::optional<int>(0));
  b = start_normal(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value("get_settings"), before);
  EXPECT_EQ(b->value("get_settings")["canvas_layout"]["node-a"]["x"], 10.0);

  // Pairing: A controls B.
  Json b_status = b->value("set_input_settings", {{"settings", {{"receive_enabled", true}}}});
  ASSERT_TRUE(b_status["receiver"]["enabled"].get<bool>()) << b_status.dump();
  Json target = {{"id", "kvm-0000000b"}, {"name", "B"}, {"ip", ip_b}, {"fingerprint", nullptr},
                 {"hotkey", Json::array()}, {"confirmed", false}};
  a->value("set_input_settings",
           {{"settings", {{"host_enabled", true}, {"receive_enabled", true}, {"targets", Json::array({target})}}}});
  auto pending = b->poll("get_input_status", [](const Json& s) { return !s["receiver"]["pending"].empty(); }, 20s);
  ASSERT_TRUE(pending) << "B never saw A's pairing request";
  const Json request = (*pending)["receiver"]["pending"][0];
  EXPECT_TRUE(b->value("input_decide_pairing", {{"requestId", request["id"]}, {"approve", true}}).is_null());
  auto confirm = a->poll(
      "get_input_status", [](const Json& s) { return s["controller"]["targets"][0]["state"] == "confirm_code"; }, 20s);
  ASSERT_TRUE(confirm) << "A never showed the pairing code";
  const Json code = (*confirm)["controller"]["targets"][0]["pairing_code"];
  EXPECT_EQ(code, request["code"]);
  EXPECT_TRUE(a->value("input_confirm_target", {{"target", "kvm-0000000b"}, {"code", code}, {"matches", true}}).is_null());
  ASSERT_TRUE(a->poll("get_input_status",
                      [](const Json& s) { return s["controller"]["targets"][0]["state"] == "connected"; }, 20s))
      << "A's link to B never came up";
  EXPECT_TRUE(a->value("input_set_active", {{"target", "kvm-0000000b"}}).is_null());
  auto controlled = b->poll(
      "get_input_status",
      [](const Json& s) { return !s["receiver"]["hosts"].empty() && s["receiver"]["hosts"][0]["controlling"] == true; },
      10s);
  ASSERT_TRUE(controlled) << "B never showed A controlling it";
  // B lists A with its input capability now that A accepts control too.
  ASSERT_TRUE(b->poll("get_network_devices",
                      [&](const Json& devices) {
                        auto d = find_device(devices, ip_a);
                        return d && !(*d)["input"].is_null();
                      },
                      10s));

  // The tray's quit ends A with 0, removes its microphone and its announcements.
  ASSERT_TRUE(eventually([&] { return mic_modules_loaded(0); }, 15s, 100ms))
      << "A's virtual microphone never appeared";
  a->send({{"tray", "quit"}});
  EXPECT_EQ(a->wait_exit(20s), std::optional<int>(0));
  const auto quit_at = Clock::now();
  EXPECT_FALSE(mic_modules_loaded(0));
  auto gone = b->poll("get_network_devices", [&](const Json& devices) { return !find_device(devices, ip_a); }, 6s);
  ASSERT_TRUE(gone) << "A stayed in B's list";
  EXPECT_LT(Clock::now() - quit_at, 5500ms);

  // A again, as a user without a passwd entry and without HOME.
  a = start(0, {"setpriv", "--reuid=" + std::to_string(NO_PASSWD_UID), "--regid=" + std::to_string(NO_PASSWD_UID),
                "--clear-groups"},
            {});
  ASSERT_TRUE(a);
  Json status = a->command("get_input_status");
  EXPECT_FALSE(status["ok"].get<bool>());
  EXPECT_EQ(status["error"], "Keyboard/mouse sharing is unavailable on this device");
  Json settings = a->command("get_settings");
  EXPECT_FALSE(settings["ok"].get<bool>());
  EXPECT_TRUE(settings["error"].get<std::string>().starts_with("Failed to resolve app config dir: ")) << settings.dump();
  auto without_input = b->poll("get_network_devices",
                               [&](const Json& devices) {
                                 auto d = find_device(devices, ip_a);
                                 return d && (*d)["input"].is_null();
                               },
                               10s);
  EXPECT_TRUE(without_input) << "B did not list A without an input capability";
  a->send({{"tray", "quit"}});
  EXPECT_EQ(a->wait_exit(20s), std::optional<int>(0));
  b->send({{"tray", "quit"}});
  EXPECT_EQ(b->wait_exit(20s), std::optional<int>(0));
}

}  // namespace
