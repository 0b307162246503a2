// The stream commands: a sender's address and destination checked in turn, the stream info
// at start, and the first sync of the stream configurations.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/commands/common.hpp"
#include "commands_fixture.hpp"
#include "fixtures/common/captured_log.hpp"

using namespace std::chrono_literals;
using quorbel::support::json::Json;
using namespace quorbel::testing;

namespace {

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

}  // namespace
