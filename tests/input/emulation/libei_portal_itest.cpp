// The portal conversation against a scripted portal (and its EIS server) on a private
// session bus, then injection through the socket it handed out.
#include "input/emulation/libei_portal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <thread>

#include "fixtures/common/eventually.hpp"
#include "fixtures/common/scoped_env.hpp"
#include "fixtures/common/subprocess.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/env/dbus_session.hpp"
#include "fixtures/env/xvfb.hpp"  // ScopedEnv

namespace quorbel::input::emulation::libei {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::DbusSession::missing()) GTEST_SKIP() << *why;
    ASSERT_NE(testing::DbusSession::for_process(), nullptr) << "the private bus did not start";
  }
  void TearDown() override {
    if (portal) {
      portal->kill();
      portal->wait(5s);
    }
  }

  void start(const json& script) {
    std::ofstream(dir / "script.json") << script.dump();
    auto started = testing::Subprocess::start({testing::system_python(),
                                               QUORBEL_SOURCE_DIR "/tests/input/emulation/fake_portal.py",
                                               (dir / "script.json").string(), (dir / "record.jsonl").string()});
    ASSERT_TRUE(started) << started.error();
    portal.emplace(std::move(*started));
    auto line = portal->read_line(10s);
    ASSERT_EQ(line.value_or("(nothing)"), "ready");
  }

  std::vector<json> records(const std::string& key) {
    std::vector<json> out;
    std::ifstream in(dir / "record.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto entry = json::parse(line);
      if (entry.contains(key)) out.push_back(entry);
    }
    return out;
  }
  std::optional<json> call(const std::string& name) {
    for (auto& r : records("call")) {
      if (r["call"] == name) return r;
    }
    return std::nullopt;
  }
  // The EI requests the server has seen once at least `count` arrived.
  std::vector<json> ei_requests(std::size_t count) {
    std::vector<json> got;
    testing::eventually([&] { return (got = records("ei")).size() >= count; }, 3s, 20ms);
    return got;
  }

  testing::TempDir dir;
  std::optional<testing::Subprocess> portal;
  std::vector<std::string> tokens;
  RestoreTokenCallback on_token = [this](std::string t) { tokens.push_back(std::move(t)); };
};

std::set<std::string> keys_of(const json& object) {
  std::set<std::string> out;
  for (auto& [k, v] : object.items()) out.insert(k);
  return out;
}

TEST_F(Portal, VersionOneIsTooOld) {
  start({{"version", 1}});
  auto session = open(std::nullopt, on_token);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "the RemoteDesktop portal is too old for libei (needs v2)");
  EXPECT_FALSE(call("CreateSession"));
}

TEST_F(Portal, NoPortalOnTheBus) {
  auto session = open(std::nullopt, on_token);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().rfind("no RemoteDesktop portal: ", 0), 0u) << session.error();
}

TEST_F(Portal, OptionsWithoutAndWithASavedToken) {
  start({{"start_token", "new-token"}});
  auto session = open(std::nullopt, on_token);
  ASSERT_TRUE(session) << session.error();
  auto create = call("CreateSession");
  ASSERT_TRUE(create);
  EXPECT_EQ(keys_of((*create)["options"]), (std::set<std::string>{"handle_token", "session_handle_token"}));
  auto select = call("SelectDevices");
  ASSERT_TRUE(select);
  EXPECT_EQ(keys_of((*select)["options"]), (std::set<std::string>{"handle_token", "types", "persist_mode"}));
  EXPECT_EQ((*select)["options"]["types"], 3);
  EXPECT_EQ((*select)["options"]["persist_mode"], 2);
  auto start_call = call("Start");
  ASSERT_TRUE(start_call);
  EXPECT_EQ((*start_call)["parent"], "");
  EXPECT_EQ(keys_of((*start_call)["options"]), (std::set<std::string>{"handle_token"}));
  EXPECT_EQ((*call("ConnectToEIS"))["options"], json::object());
  EXPECT_EQ(tokens, (std::vector<std::string>{"new-token"}));

  // Again with the token saved: it is sent, and the same token coming back is still stored.
  portal->kill();
  portal->wait(5s);
  std::filesystem::remove(dir / "record.jsonl");
  start({{"start_token", "new-token"}});
  auto again = open(std::string("new-token"), on_token);
  ASSERT_TRUE(again) << again.error();
  select = call("SelectDevices");
  ASSERT_TRUE(select);
  EXPECT_EQ((*select)["options"]["restore_token"], "new-token");
  EXPECT_EQ((*select)["options"]["persist_mode"], 2);
  EXPECT_EQ(tokens, (std::vector<std::string>{"new-token", "new-token"}));
}

TEST_F(Portal, CancelledOrRefusedStart) {
  start({{"start_code", 1}, {"start_token", "never"}});
  auto session = open(std::nullopt, on_token);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "remote control was not allowed: Portal request was cancelled");
  EXPECT_TRUE(tokens.empty());
  EXPECT_FALSE(call("ConnectToEIS"));
}

TEST_F(Portal, NoTokenNoCallAndForeignResponsesIgnored) {
  // Every Response is preceded by a refusal sent from another connection on the same
  // path: taking it would fail the session.
  start({{"foreign_first", true}});
  auto session = open(std::nullopt, on_token);
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(tokens.empty());
}

TEST_F(Portal, EisHangsUpDuringTheHandshake) {
  start({{"eis", "hangup"}});
  auto session = open(std::nullopt, on_token);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "EI handshake: unexpected EOF reading ei socket");
}

TEST_F(Portal, EventsReachTheServerOnItsDevice) {
  start(json::object());
  testing::ScopedEnv layout("XKB_DEFAULT_LAYOUT", std::string("us"));
  auto emulator = LibeiEmulator::connect([this] { return open(std::nullopt, on_token); }, 10s);
  ASSERT_TRUE(emulator) << emulator.error();
  // The device is resumed once bound; commands before that go nowhere, so wait for it.
  auto started = ei_requests(2);
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(started[0]["request"], "bind");
  EXPECT_EQ(started[0]["args"][0], 15);
  EXPECT_EQ(started[1]["request"], "start_emulating");
  EXPECT_EQ(started[1]["args"][1], 0);

  ASSERT_TRUE((*emulator)->motion(2, 3));
  ASSERT_TRUE((*emulator)->button(272, true));
  ASSERT_TRUE((*emulator)->scroll(0, 120));
  ASSERT_TRUE((*emulator)->text("A"));
  auto got = ei_requests(2 + 2 * 7);
  std::vector<std::string> seen;
  for (std::size_t i = 2; i < got.size(); ++i) {
    seen.push_back(got[i]["ei"].get<std::string>() + "." + got[i]["request"].get<std::string>() + " " +
                   got[i]["args"].dump());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "ei_pointer.motion_relative [2.0,3.0]", "ei_device.frame [502,\"t\"]",
                      "ei_button.button [272,1]", "ei_device.frame [502,\"t\"]",
                      "ei_scroll.scroll_discrete [0,-120]", "ei_device.frame [502,\"t\"]",
                      "ei_keyboard.key [42,1]", "ei_device.frame [502,\"t\"]",
                      "ei_keyboard.key [30,1]", "ei_device.frame [502,\"t\"]",
                      "ei_keyboard.key [30,0]", "ei_device.frame [502,\"t\"]",
                      "ei_keyboard.key [42,0]", "ei_device.frame [502,\"t\"]",
                  }));
}

TEST_F(Portal, UnansweredStartIsGivenUpByTheWaiter) {
  start({{"start_silent", true}});
  auto emulator = LibeiEmulator::connect([this] { return open(std::nullopt, on_token); }, 1s);
  ASSERT_FALSE(emulator);
  EXPECT_EQ(emulator.error(), "the remote desktop portal didn't answer");
}

// The user answers the consent dialog only after the waiter gave up (here 1.5 s against
// 0.3 s): the factory has moved on, yet the new restore token is still stored.
TEST_F(Portal, AnAnswerAfterTheWaiterGaveUpStillStoresTheToken) {
  start({{"start_token", "late-token"}, {"start_delay_ms", 1500}});
  auto stored = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  RestoreTokenCallback store = [stored](std::string token) {
    std::lock_guard lock(stored->first);
    stored->second.push_back(std::move(token));
  };
  auto emulator = LibeiEmulator::connect([store] { return open(std::nullopt, store); }, 300ms);
  ASSERT_FALSE(emulator);
  EXPECT_EQ(emulator.error(), "the remote desktop portal didn't answer");
  auto tokens = [&] {
    std::lock_guard lock(stored->first);
    return stored->second;
  };
  EXPECT_TRUE(tokens().empty()) << "stored before the user answered";
  testing::eventually([&] { return !tokens().empty(); }, 10s, 20ms);
  EXPECT_EQ(tokens(), (std::vector<std::string>{"late-token"}));
  EXPECT_TRUE(call("Start"));
}

TEST(PortalPaths, FollowTheNamingRule) {
  EXPECT_EQ(request_path(":1.42", "tok"), "/org/freedesktop/portal/desktop/request/1_42/tok");
  EXPECT_EQ(session_path(":1.7", "s1"), "/org/freedesktop/portal/desktop/session/1_7/s1");
}

}  // namespace
}  // namespace quorbel::input::emulation::libei
