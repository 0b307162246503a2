// The settings commands: a round trip, a file that is not UTF-8, and a coordinate past the
// double range.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands_fixture.hpp"
#include "fixtures/common/captured_log.hpp"
#include "support/files/files.hpp"

using quorbel::app::App;
using quorbel::support::json::Json;
using namespace quorbel::testing;

namespace {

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
