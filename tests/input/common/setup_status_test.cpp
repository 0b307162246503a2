// The set-up record: the session text from the environment, its JSON, and the probes of a
// device tree.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input/common/setup_status.hpp"

namespace {

using namespace quorbel::input;

EnvLookup table_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SessionText, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> desktop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "unknown"},
      {"x11", std::nullopt, "x11"},
      {"x11", "GNOME", "x11 (GNOME)"},
      {std::nullopt, "KDE", "unknown (KDE)"},
      {"wayland", "", "wayland"},
      {"", "GNOME", " (GNOME)"},
      {"", std::nullopt, ""},
      {std::string("\xff\xfe"), std::nullopt, "unknown"},
      {"wayland", std::string("sway\xc3"), "wayland"},
      {std::string("\xc0\xaf"), "ubuntu:GNOME", "unknown (ubuntu:GNOME)"},
      {"tty", "Hyprland", "tty (Hyprland)"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.type) vars["XDG_SESSION_TYPE"] = *c.type;
    if (c.desktop) vars["XDG_CURRENT_DESKTOP"] = *c.desktop;
    EXPECT_EQ(session_text(table_env(vars)), c.expected)
        << "type=" << c.type.value_or("<unset>") << " desktop=" << c.desktop.value_or("<unset>");
  }
}

TEST(SetupStatusJson, CompactInFieldOrderWithTheConstantFalseKeys) {
  SetupStatus s;
  s.can_capture = true;
  s.can_install = true;
  s.session = "wayland (sway)";
  EXPECT_EQ(to_json(s),
            R"j({"can_capture":true,"can_uinput":false,"can_install":true,"session":"wayland (sway)",)j"
            R"j("accessibility_enabled":false,"keyboard_ready":false,"accessibility_consent":false})j");
  // A session text is data: quotes and backslashes are escaped, not passed through.
  s.session = "x\"1\\";
  EXPECT_NE(to_json(s).find(R"("session":"x\"1\\")"), std::string::npos);
}

TEST(SetupStatusJson, ProbesOfAnEmptyDeviceTree) {
  auto status = probe_setup(table_env({{"XDG_SESSION_TYPE", "x11"}}), "/nonexistent-quorbel-dev");
  EXPECT_FALSE(status.can_capture);
  EXPECT_FALSE(status.can_uinput);
  EXPECT_EQ(status.session, "x11");
  EXPECT_FALSE(status.accessibility_enabled);
}

}  // namespace
