// Reading a command's arguments: each kind takes exactly its forms, and the first bad one
// stops the command.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/commands/args.hpp"
#include "commands_fixture.hpp"

using quorbel::support::json::Json;
using namespace quorbel::testing;
namespace commands = quorbel::app::commands;

namespace {

template <typename T, typename F>
std::expected<std::string, std::string> map_value(std::expected<T, std::string> in, F f) {
  if (!in) return std::unexpected(in.error());
  return f(*in);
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

}  // namespace
