#include "shell/bridge_message.hpp"

#include <gtest/gtest.h>

namespace quorbel::shell {
namespace {

TEST(BridgeMessage, ReadsCommandAndArguments) {
  struct Case {
    const char* text;
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {R"({"command":"get_settings","args":{}})", "get_settings", "{}"},
      {R"({"command":"set_language","args":{"language":"pt-BR"}})", "set_language", R"({"language":"pt-BR"})"},
      {R"({"command":"get_settings"})", "get_settings", "{}"},
      {R"({"command":"get_settings","args":null})", "get_settings", "{}"},
      {R"({"args":[1,2],"command":"x"})", "x", "[1,2]"},
      {R"({"command":"plugin:autostart|enable","args":{},"extra":true})", "plugin:autostart|enable", "{}"},
      {R"({"command":""})", "", "{}"},
  };
  for (const auto& c : cases) {
    auto m = parse_bridge_message(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(m->command, c.command);
    EXPECT_EQ(support::json::to_compact(m->args), c.args);
  }
}

TEST(BridgeMessage, RefusesWhatIsNotACommandObject) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "not an object"},
      {"null", "not an object"},
      {"\"get_settings\"", "not an object"},
      {"[\"get_settings\",{}]", "not an object"},
      {"42", "not an object"},
      {"{\"command\":", "not an object"},
      {R"({"command":"a","command":"b"})", "not an object"},
      {"{}", "command"},
      {R"({"command":null})", "command"},
      {R"({"command":7,"args":{}})", "command"},
      {R"({"command":["get_settings"]})", "command"},
  };
  for (const auto& [text, says] : cases) {
    auto m = parse_bridge_message(text);
    ASSERT_FALSE(m) << text;
    EXPECT_NE(m.error().find(says), std::string::npos) << text << " -> " << m.error();
  }
}

TEST(BridgeMessage, ReplyEnvelopesAreJson) {
  EXPECT_EQ(reply_envelope_ok("null"), R"({"ok":null})");
  EXPECT_EQ(reply_envelope_ok(""), R"({"ok":null})");
  EXPECT_EQ(reply_envelope_ok(R"({"a":[1,"x"]})"), R"({"ok":{"a":[1,"x"]}})");
  auto err = support::json::parse_strict(reply_envelope_err("Unknown \"x\"\n\\ end"));
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["err"], "Unknown \"x\"\n\\ end");
}

}  // namespace
}  // namespace quorbel::shell
