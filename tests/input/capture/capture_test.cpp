// The choice of capture backend over the environment, with recording starters, and once
// with the real X11 starter on a display that no server answers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "input/capture/capture.hpp"
#include "input/capture/x11.hpp"

namespace quorbel::input::capture {
namespace {

class NamedBackend final : public CaptureBackend {
 public:
  explicit NamedBackend(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  void stop() override {}

 private:
  std::string_view name_;
};

EnvLookup table_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Starters {
  std::vector<std::string> calls;
  std::optional<std::string> x11_error;
  CaptureFactory x11() {
    return [this](CaptureCallback, GrabFlag) -> StartResult {
      calls.push_back("x11");
      if (x11_error) return std::unexpected(*x11_error);
      return std::make_unique<NamedBackend>("X11 (XInput2)");
    };
  }
  CaptureFactory evdev() {
    return [this](CaptureCallback, GrabFlag) -> StartResult {
      calls.push_back("evdev");
      return std::unexpected(std::string("No permission to read /dev/input (run the input setup)"));
    };
  }
};

bool ignore(const CapturedEvent&) { return false; }

TEST(CaptureChoice, EnvironmentDecidesWhichStartersRun) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool x11_fails;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"wayland session", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, false, {"evdev"}},
      {"capital Wayland is not wayland", {{"XDG_SESSION_TYPE", "Wayland"}, {"DISPLAY", ":0"}}, false, {"x11"}},
      {"x11 session with empty WAYLAND_DISPLAY", {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}},
       false, {"evdev"}},
      {"invalid UTF-8 session type", {{"XDG_SESSION_TYPE", "way\xffland"}, {"DISPLAY", ":0"}}, false, {"x11"}},
      {"no DISPLAY (text console)", {}, false, {"evdev"}},
      {"empty DISPLAY still counts as set", {{"DISPLAY", ""}}, false, {"x11"}},
      {"X11 fails, evdev follows", {{"DISPLAY", ":0"}}, true, {"x11", "evdev"}},
  };
  for (const auto& c : cases) {
    Starters starters;
    if (c.x11_fails) starters.x11_error = "XInput 2.1+ is required";
    testing::CapturedLog log;
    auto result = start(ignore, make_grab_flag(), table_env(c.env), starters.x11(), starters.evdev());
    EXPECT_EQ(starters.calls, c.calls) << c.name;
    if (c.calls.back() == "x11") {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ((*result)->name(), "X11 (XInput2)");
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), "No permission to read /dev/input (run the input setup)") << c.name;
    }
    EXPECT_EQ(log.count("[INPUT] X11 capture unavailable, trying evdev: XInput 2.1+ is required"),
              c.x11_fails ? 1u : 0u)
        << c.name;
  }
}

TEST(CaptureChoice, RealX11StarterOnADeadDisplayWarnsOnceThenEvdevDecides) {
  Starters starters;
  testing::CapturedLog log;
  // Nothing listens there: this test runs in a network namespace of its own and no
  // socket file of that number exists.
  auto result = start(ignore, make_grab_flag(), table_env({{"DISPLAY", ":4711"}}), x11::starter(":4711"),
                      starters.evdev());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No permission to read /dev/input (run the input setup)");
  EXPECT_EQ(starters.calls, (std::vector<std::string>{"evdev"}));
  auto warnings = log.matching("[INPUT] X11 capture unavailable, trying evdev: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("can't open display: "), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace quorbel::input::capture
