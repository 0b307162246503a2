// The controlled side end to end through the portal path: an InputReceiver whose emulator
// factory is the program's own path choice, WAYLAND_DISPLAY set, the scripted portal
// (tests/input/emulation/fake_portal.py) on a private session bus with its EIS server,
// and uinput at a path that does not exist.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "fixtures/common/scoped_env.hpp"
#include "fixtures/common/subprocess.hpp"
#include "fixtures/env/dbus_session.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/fakes/injection_factory.hpp"
#include "fixtures/rigs/receiver_rig.hpp"
#include "input/emulation/emulation.hpp"
#include "input/receiver/receiver.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using input::InputMsg;
using nlohmann::json;

class InputInjectionPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = DbusSession::missing()) GTEST_SKIP() << *why;
    ASSERT_NE(DbusSession::for_process(), nullptr) << "the private bus did not start";
  }
  void TearDown() override {
    laptop.reset();
    if (receiver) receiver->stop();
    if (portal) {
      portal->kill();
      portal->wait(5s);
    }
  }

  void start_portal(const json& script) {
    std::ofstream(scripts.path() / "script.json") << script.dump();
    auto started = Subprocess::start({system_python(), QUORBEL_SOURCE_DIR "/tests/input/emulation/fake_portal.py",
                                      (scripts.path() / "script.json").string(),
                                      (scripts.path() / "record.jsonl").string()});
    ASSERT_TRUE(started) << started.error();
    portal.emplace(std::move(*started));
    ASSERT_EQ(portal->read_line(10s).value_or("(nothing)"), "ready");
  }

  void start_receiver(std::chrono::milliseconds portal_wait = input::emulation::PORTAL_WAIT) {
    rig.shared = std::make_shared<input::RxShared>(rig.identity, "This Desk", rig.store, rig.clipboard, rig.cell,
                                                   program_factory_without_uinput(portal_wait), rig.clock);
    receiver.emplace(rig.shared);
    receiver->start();
    ASSERT_TRUE(receiver->status(true).listening) << receiver->status(true).listen_error.value_or("");
  }

  // No compositor, a portal whose Start hands out `token`, and the receiver started on it
  // until its backend is up.
  void start_on_portal_handing_out(const std::string& token) {
    wayland.emplace("WAYLAND_DISPLAY", (scripts.path() / "no-compositor").string());
    start_portal({{"start_token", token}});
    start_receiver();
    ASSERT_TRUE(eventually([&] { return receiver->status(true).backend.has_value(); }, 30s))
        << receiver->status(true).backend_error.value_or("(no error yet)");
  }

  std::optional<json> call(const std::string& name, int nth = 0) {
    std::ifstream in(scripts.path() / "record.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto entry = json::parse(line);
      if (entry.contains("call") && entry["call"] == name && nth-- == 0) return entry;
    }
    return std::nullopt;
  }

  // The EI requests the server has seen, once at least `count` arrived.
  std::vector<std::string> ei_requests(std::size_t count) {
    std::vector<std::string> got;
    eventually(
        [&] {
          got.clear();
          std::ifstream in(scripts.path() / "record.jsonl");
          std::string line;
          while (std::getline(in, line)) {
            auto entry = json::parse(line);
            if (!entry.contains("ei")) continue;
            got.push_back(entry["ei"].get<std::string>() + "." + entry["request"].get<std::string>() + " " +
                          entry["args"].dump());
          }
          return got.size() >= count;
        },
        10s);
    return got;
  }

  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv layout{"XKB_DEFAULT_LAYOUT", "us"};
  ScopedEnv variant{"XKB_DEFAULT_VARIANT", std::nullopt};
  TempDir scripts;
  std::optional<ScopedEnv> wayland;
  std::optional<Subprocess> portal;
  ReceiverRig rig;
  std::optional<input::InputReceiver> receiver;
  std::optional<ScriptedHost> laptop;
};

TEST_F(InputInjectionPortal, ThePortalIsChosenItsTokenKeptAndEventsReachTheServerInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_on_portal_handing_out("token-1"));
  EXPECT_EQ(receiver->status(true).backend, std::optional<std::string>("RemoteDesktop portal (libei)"));
  EXPECT_TRUE(eventually([&] { return rig.store->get().portal_restore_token == std::optional<std::string>("token-1"); }));
  std::ifstream saved(rig.store->dir() / "input.json");
  const json stored = json::parse(saved);
  EXPECT_EQ(stored["portal_restore_token"], "token-1");

  // bind and start_emulating come first.
  ASSERT_GE(ei_requests(2).size(), 2u);
  auto identity = make_identity();
  rig.trust(identity.fingerprint(), "Laptop");
  laptop.emplace(ScriptedHost::dial("127.0.0.1", "Laptop", identity));
  ASSERT_EQ(laptop->next(), InputMsg(InputMsg::PairingAccepted{}));
  laptop->send(InputMsg::Enter{});
  laptop->send(InputMsg::Key{30, true});
  laptop->send(InputMsg::Key{30, false});
  laptop->send(InputMsg::Motion{5, 7});
  laptop->send(InputMsg::Button{272, true});
  laptop->send(InputMsg::Scroll{0, 120});
  ASSERT_TRUE(laptop->ping());
  auto got = ei_requests(2 + 2 * 5);
  ASSERT_EQ(got.size(), 12u);
  const std::vector<std::string> expected = {
      "ei_keyboard.key [30,1]",          "ei_device.frame [502,\"t\"]", "ei_keyboard.key [30,0]",
      "ei_device.frame [502,\"t\"]",     "ei_pointer.motion_relative [5.0,7.0]", "ei_device.frame [502,\"t\"]",
      "ei_button.button [272,1]",        "ei_device.frame [502,\"t\"]", "ei_scroll.scroll_discrete [0,-120]",
      "ei_device.frame [502,\"t\"]"};
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), expected);
}

TEST_F(InputInjectionPortal, ASecondBackendStartSendsTheSavedToken) {
  ASSERT_NO_FATAL_FAILURE(start_on_portal_handing_out("token-1"));
  ASSERT_TRUE(eventually([&] { return rig.store->get().portal_restore_token == std::optional<std::string>("token-1"); }));
  auto first = call("SelectDevices");
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)["options"].contains("restore_token"));

  // As a retry of the backends does: the emulator goes, a new start-up runs.
  rig.shared->drop_emulator();
  input::InputReceiver::ensure_backend(rig.shared);
  ASSERT_TRUE(eventually([&] { return call("SelectDevices", 1).has_value(); }, 30s));
  EXPECT_EQ((*call("SelectDevices", 1))["options"]["restore_token"], "token-1");
  EXPECT_TRUE(eventually([&] { return receiver->status(true).backend.has_value(); }, 30s));
}

TEST_F(InputInjectionPortal, AnUnansweredStartIsGivenUpAfterTheBound) {
  wayland.emplace("WAYLAND_DISPLAY", (scripts.path() / "no-compositor").string());
  start_portal({{"start_silent", true}});
  start_receiver(1500ms);
  ASSERT_TRUE(eventually([&] { return receiver->status(true).backend_error.has_value(); }, 30s));
  const std::string error = *receiver->status(true).backend_error;
  EXPECT_TRUE(error.starts_with("No way to inject input on this desktop (libei portal: the remote desktop portal "
                                "didn't answer; wlroots: no Wayland display: "))
      << error;
  EXPECT_TRUE(call("Start").has_value());
}

TEST_F(InputInjectionPortal, AnOldPortalWithoutCompositorOrUinputNamesEveryPath) {
  wayland.emplace("WAYLAND_DISPLAY", (scripts.path() / "no-compositor").string());
  start_portal({{"version", 1}});
  start_receiver();
  ASSERT_TRUE(eventually([&] { return receiver->status(true).backend_error.has_value(); }, 30s));
  EXPECT_EQ(*receiver->status(true).backend_error,
            "No way to inject input on this desktop (libei portal: the RemoteDesktop portal is too old for libei "
            "(needs v2); wlroots: no Wayland display: No such file or directory; uinput: no access to /dev/uinput "
            "(run the input setup))");
  EXPECT_TRUE(eventually([&] {
    auto capability = rig.cell->snapshot_or_default();
    return capability && capability->needs == std::vector<std::string>{"input"};
  }));
}

}  // namespace
}  // namespace quorbel::testing
