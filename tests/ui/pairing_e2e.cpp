// Pairing through the web UI between two devices in their own network namespaces: A is the
// real window under Xvfb driven through WebKitWebDriver, B the application without a
// window whose injection is recorded (--record-input prints each call). A connects to B
// from B's canvas node, B approves, A checks the code, the link connects, and the on-screen
// trackpad opened from B's device dialog moves B's pointer until Done gives control back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>

#include "../shell/desktop_rig.hpp"
#include "fixtures/env/netns_lab.hpp"
#include "fixtures/rigs/headless_device.hpp"

namespace quorbel::testing {
namespace {

using Json = support::json::Json;
using Clock = std::chrono::steady_clock;

// A "hostname" program that prints the given name, first on a PATH of its own: the two
// devices share the machine's host name otherwise.
std::filesystem::path hostname_dir(const std::filesystem::path& root, const std::string& name) {
  auto dir = root / ("bin-" + name);
  std::filesystem::create_directories(dir);
  auto file = dir / "hostname";
  std::ofstream(file) << "#!/bin/sh\necho " << name << "\n";
  ::chmod(file.c_str(), 0755);
  return dir;
}

// The emulator call of one kind that B printed next.
std::optional<Json> next_call(HeadlessDevice& b, const std::string& kind, std::chrono::milliseconds timeout) {
  return b.take([&](const Json& j) { return j.value("event", "") == "emulator" && j.value("call", "") == kind; },
                timeout);
}

class UiPairingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = DesktopRig::missing()) GTEST_SKIP() << *why;
    if (auto why = WebDriver::missing()) GTEST_SKIP() << *why;
    auto lab = NetnsLab::create(2);
    if (!lab) GTEST_SKIP() << lab.error();
    lab_ = std::move(*lab);
    // B's sound server comes first: the desktop's session bus takes the one server name.
    auto pulse = PulseServer::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_b_ = std::move(*pulse);
    // Everything started from here on (the desktop, the driver, the window) is device A.
    lab_->enter(0);
    rig = std::make_unique<DesktopRig>();
    auto started = rig->start();
    ASSERT_TRUE(started) << started.error();
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (hostname_dir(dirs_.path(), "peer-a").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    auto d = WebDriver::start();
    ASSERT_TRUE(d) << d.error();
    driver = std::move(*d);

    std::vector<std::string> argv = lab_->exec_prefix(1);
    const auto home_b = dirs_.path() / "b";
    std::filesystem::create_directories(home_b / "config");
    for (const std::string& arg :
         {std::string("env"), std::string("-i"),
          "PATH=" + hostname_dir(dirs_.path(), "peer-b").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
          "PULSE_SERVER=" + pulse_b_->address(), std::string("QUORBEL_LOG=warn"), "HOME=" + home_b.string(),
          "XDG_CONFIG_HOME=" + (home_b / "config").string(), std::string(QUORBEL_HEADLESS),
          std::string("--record-input")}) {
      argv.push_back(arg);
    }
    auto process = Subprocess::start(argv, true);
    ASSERT_TRUE(process) << process.error();
    b_ = std::make_unique<HeadlessDevice>("B", std::move(*process));
    ASSERT_TRUE(b_->take([](const Json& j) { return j.value("event", "") == "ready"; }, 20s)) << "B did not start";
  }

  void TearDown() override {
    if (b_) b_->send(Json{{"tray", "quit"}});
    if (driver) (void)driver->delete_session();
    if (rig) end_all(QUORBEL_AUTOMATION_BIN, SIGTERM, 20s);
  }

  // Runs a script in A's page; its value, or null when it failed.
  Json js(const std::string& script, const Json& args = Json::array()) {
    auto r = driver->execute(script, args);
    return r ? *r : Json();
  }

  bool page_has(const std::string& text) {
    return js("return document.body.innerText.includes(arguments[0]);", Json::array({text})) == true;
  }

  // Clicks an enabled button with exactly this text inside the elements the selector names,
  // the last of them first (the dialog on top); true when one was clicked.
  bool click_button(const std::string& scope, const std::string& text) {
    return js("var roots = Array.from(document.querySelectorAll(arguments[0])).reverse(), text = arguments[1];"
              "var b = roots.flatMap(function (r) { return Array.from(r.querySelectorAll('button')); })"
              "  .find(function (x) { return x.textContent.trim() === text && !x.disabled; });"
              "if (!b) return false; b.click(); return true;",
              Json::array({scope, text})) == true;
  }

  bool click(const std::string& selector) {
    return js("var e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
              Json::array({selector})) == true;
  }

  std::unique_ptr<NetnsLab> lab_;
  TempDir dirs_;
  std::unique_ptr<PulseServer> pulse_b_;
  std::unique_ptr<HeadlessDevice> b_;
  std::unique_ptr<DesktopRig> rig;
  std::unique_ptr<WebDriver> driver;
};

const std::string B_NODE = ".react-flow__node [data-node-id=\"device:peer-b\"]";

TEST_F(UiPairingE2e, AControlsBAfterTheCodeIsCheckedAndTheTrackpadMovesBsPointer) {
  // B lets other devices control it.
  auto status = b_->command("get_input_status");
  ASSERT_TRUE(status.value("ok", false)) << status.dump();
  Json settings = status["value"]["settings"];
  settings["receive_enabled"] = true;
  auto set = b_->command("set_input_settings", Json{{"settings", settings}});
  ASSERT_TRUE(set.value("ok", false)) << set.dump();

  ASSERT_TRUE(driver->new_session(QUORBEL_AUTOMATION_BIN, {}));
  ASSERT_TRUE(wait_for([&] { return js("return !!document.querySelector(arguments[0] + ' .node-action');",
                                       Json::array({B_NODE})) == true; },
                       40s, 200ms))
      << "B's node with its action did not show";
  ASSERT_TRUE(wait_for([&] { return click_button(B_NODE, "Connect"); }, 20s, 200ms)) << "no Connect on B's node";

  // B is asked and approves; A then shows B's code to check.
  Json request;
  ASSERT_TRUE(wait_for(
      [&] {
        auto s = b_->command("get_input_status");
        if (!s.value("ok", false) || s["value"]["receiver"]["pending"].empty()) return false;
        request = s["value"]["receiver"]["pending"][0];
        return true;
      },
      30s, 250ms))
      << "B got no pairing request";
  EXPECT_EQ(request["name"], "peer-a");
  char code[16];
  const int value = request["code"].get<int>();
  std::snprintf(code, sizeof code, "%03d %03d", value / 1000, value % 1000);
  auto decided = b_->command("input_decide_pairing", Json{{"requestId", request["id"]}, {"approve", true}});
  ASSERT_TRUE(decided.value("ok", false)) << decided.dump();

  const std::string question = std::string("Does peer-b show ") + code + "?";
  ASSERT_TRUE(wait_for([&] { return page_has(question); }, 30s, 200ms)) << "A did not ask: " << question;
  ASSERT_TRUE(click_button(B_NODE, "Same code"));
  ASSERT_TRUE(wait_for([&] {
    return js("var n = document.querySelector(arguments[0] + ' .node-status .badge'); return n ? n.textContent : '';",
              Json::array({B_NODE})) == "Connected";
  }, 30s, 200ms))
      << "the link did not connect";

  // The on-screen trackpad from B's device dialog.
  ASSERT_TRUE(click(B_NODE + " .node-menu"));
  ASSERT_TRUE(wait_for([&] { return click_button("[role=dialog]", "On-screen trackpad"); }, 10s, 200ms));
  ASSERT_TRUE(next_call(*b_, "enter", 20s)) << "control did not reach B";
  // The surface drives B once the page has seen the switch (it is dimmed until then, and a
  // touch that lands on a dimmed surface is not sent), as the user waits for it to light up.
  ASSERT_TRUE(wait_for([&] { return js("return !!document.querySelector('[data-testid=trackpad-surface]:not(.dimmed)');") == true; },
                       20s, 100ms))
      << "the trackpad surface stayed dimmed";
  ASSERT_TRUE(js("var s = document.querySelector('[data-testid=trackpad-surface]'); if (!s) return false;"
                 "var r = s.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;"
                 "function ev(type, dx) { s.dispatchEvent(new PointerEvent(type, { pointerId: 7, bubbles: true,"
                 "  pointerType: 'touch', isPrimary: true, clientX: x + dx, clientY: y })); }"
                 "ev('pointerdown', 0);"
                 "var i = 1; function step() { ev('pointermove', i * 6); if (++i <= 20) requestAnimationFrame(step);"
                 "  else { ev('pointerup', i * 6); window.__lifted = true; } } requestAnimationFrame(step); return true;") == true);
  auto motion = next_call(*b_, "motion", 20s);
  ASSERT_TRUE(motion) << "no motion reached B's injection";
  EXPECT_GT(motion->value("dx", 0.0), 0.0) << motion->dump();

  // Figures, not limits: the round trip from one surface move to B's injection, and how
  // many motion commands a 240 Hz pointer stream gives per second.
  {
    // The first finger is lifted before the next one lands (two would scroll).
    ASSERT_TRUE(wait_for([&] { return js("return window.__lifted === true;") == true; }, 10s));
    ASSERT_TRUE(js("var s = document.querySelector('[data-testid=trackpad-surface]');"
                   "var r = s.getBoundingClientRect(); window.__at = { s: s, x: r.left + 20, y: r.top + 20, n: 0 };"
                   "s.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 8, bubbles: true, pointerType: 'touch',"
                   "  isPrimary: true, clientX: window.__at.x, clientY: window.__at.y })); return true;") == true);
    while (next_call(*b_, "motion", 300ms)) {
    }
    std::vector<double> trips;
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      ASSERT_TRUE(js("var a = window.__at; a.n += 1; a.s.dispatchEvent(new PointerEvent('pointermove', { pointerId: 8,"
                     "  bubbles: true, pointerType: 'touch', isPrimary: true, clientX: a.x + (a.n % 2 ? 12 : 0),"
                     "  clientY: a.y })); return true;") == true);
      ASSERT_TRUE(next_call(*b_, "motion", 5s)) << "move " << i << " did not reach B";
      trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(trips.begin(), trips.end());
    std::printf("on-screen motion round trip over 200 moves: median %.1f ms, p95 %.1f ms\n", trips[100], trips[189]);
    ASSERT_TRUE(js("var a = window.__at, k = 0; var id = setInterval(function () { k += 1;"
                   "  a.s.dispatchEvent(new PointerEvent('pointermove', { pointerId: 8, bubbles: true,"
                   "  pointerType: 'touch', isPrimary: true, clientX: a.x + (k % 2 ? 12 : 0), clientY: a.y }));"
                   "  if (k >= 240) { clearInterval(id); a.s.dispatchEvent(new PointerEvent('pointerup', { pointerId: 8,"
                   "  bubbles: true, pointerType: 'touch', isPrimary: true })); } }, 1000 / 240); return true;") == true);
    const auto stream_start = Clock::now();
    int motions = 0;
    while (Clock::now() - stream_start < 1500ms && next_call(*b_, "motion", 300ms)) ++motions;
    std::printf("240 Hz pointer stream: %d motion commands reached B within 1.5 s of the stream's start\n", motions);
    RecordProperty("motion_round_trip_median_ms", std::to_string(trips[100]));
    RecordProperty("motion_round_trip_p95_ms", std::to_string(trips[189]));
    RecordProperty("motions_from_240hz_second", motions);
  }

  // Typing in the trackpad's text field: characters as text, a line break as Enter.
  ASSERT_TRUE(js("var f = document.querySelector('.trackpad-field'); if (!f) return false; f.focus();"
                 "['h', '\u00e9', '\\n'].forEach(function (c) { f.value = f.value + c;"
                 "  f.dispatchEvent(new InputEvent('input', { bubbles: true, data: c, inputType: 'insertText' })); });"
                 "return true;") == true);
  auto h = next_call(*b_, "text", 20s);
  ASSERT_TRUE(h) << "no text reached B";
  EXPECT_EQ(h->value("text", ""), "h");
  auto e = next_call(*b_, "text", 20s);
  ASSERT_TRUE(e) << "the second character did not reach B";
  EXPECT_EQ(e->value("text", ""), "\u00e9");
  auto enter = b_->take([](const Json& j) { return j.value("call", "") == "key" && j.value("code", 0) == 28; }, 20s);
  ASSERT_TRUE(enter) << "no Enter reached B";
  EXPECT_TRUE(enter->value("pressed", false));

  ASSERT_TRUE(click_button(".trackpad", "Done"));
  EXPECT_TRUE(next_call(*b_, "leave", 20s)) << "control did not leave B";
}

TEST_F(UiPairingE2e, BControlsAOnceAllowedThereAndRevokeClosesItsLink) {
  ASSERT_TRUE(driver->new_session(QUORBEL_AUTOMATION_BIN, {}));
  // A: Be controlled, switched on in this device's settings.
  ASSERT_TRUE(wait_for([&] { return click(".react-flow__node [data-node-id=\"self\"] .node-menu"); }, 40s, 200ms));
  ASSERT_TRUE(wait_for([&] { return click_button("[role=dialog] nav", "Be controlled"); }, 10s, 200ms));
  ASSERT_TRUE(wait_for([&] {
    return js("var s = document.querySelector('[data-page=target] [role=switch]'); if (!s) return false;"
              "if (!s.checked) s.click(); return s.checked;") == true;
  }, 10s, 200ms));

  // B adds A by its address and so connects to it.
  auto status = b_->command("get_input_status");
  ASSERT_TRUE(status.value("ok", false)) << status.dump();
  const std::string fingerprint_b = status["value"]["fingerprint"];
  Json settings = status["value"]["settings"];
  settings["host_enabled"] = true;
  settings["targets"] = Json::array({Json{{"id", "kvm-0000b0b0"}, {"name", "peer-a"}, {"ip", lab_->ip(0)},
                                          {"fingerprint", nullptr}, {"hotkey", Json::array()}, {"confirmed", false}}});
  auto set = b_->command("set_input_settings", Json{{"settings", settings}});
  ASSERT_TRUE(set.value("ok", false)) << set.dump();

  auto link_of_b = [&]() -> Json {
    auto s = b_->command("get_input_status");
    if (!s.value("ok", false) || s["value"]["controller"]["targets"].empty()) return Json();
    return s["value"]["controller"]["targets"][0];
  };
  // A asks, naming B, with the code B shows.
  ASSERT_TRUE(wait_for([&] { return page_has("Allow remote control?") && page_has("peer-b wants to control"); }, 30s,
                       200ms))
      << "A did not ask";
  Json link;
  ASSERT_TRUE(wait_for([&] { link = link_of_b(); return link.is_object() && link["pairing_code"].is_number(); }, 20s,
                       200ms))
      << link.dump();
  const int value = link["pairing_code"].get<int>();
  char code[16];
  std::snprintf(code, sizeof code, "%03d %03d", value / 1000, value % 1000);
  EXPECT_EQ(js("var c = document.querySelector('.pairing-code'); return c ? c.textContent : '';"), code);
  ASSERT_TRUE(click_button("[role=dialog] .footer", "Allow"));

  // A trusts B in its input.json; B checks the code on its side.
  const auto input_json = rig->home / "config" / "app.quorbel" / "input.json";
  ASSERT_TRUE(wait_for([&] {
    std::ifstream in(input_json);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    return text.find(fingerprint_b) != std::string::npos;
  }, 20s, 200ms))
      << "A's input.json does not trust B";
  ASSERT_TRUE(wait_for([&] { link = link_of_b(); return link.is_object() && link.value("needs_confirmation", false); },
                       20s, 200ms))
      << link.dump();
  auto confirmed = b_->command("input_confirm_target",
                               Json{{"target", "kvm-0000b0b0"}, {"code", value}, {"matches", true}});
  ASSERT_TRUE(confirmed.value("ok", false)) << confirmed.dump();
  ASSERT_TRUE(wait_for([&] { link = link_of_b(); return link.is_object() && link["state"] == "connected"; }, 20s,
                       200ms))
      << link.dump();

  // A's Be controlled page shows B connected with the code.
  const std::string row = std::string("Connected · code ") + code;
  ASSERT_TRUE(wait_for([&] {
    return js("var r = document.querySelector('[data-section=allowed] .row'); return r ? r.textContent : '';")
               .get<std::string>()
               .find(row) != std::string::npos;
  }, 20s, 200ms))
      << "no allowed row with " << row;

  // Revoke from B's device dialog closes B's link.
  ASSERT_TRUE(click_button("[role=dialog] .footer", "Done"));
  ASSERT_TRUE(wait_for([&] { return click(B_NODE + " .node-menu"); }, 20s, 200ms));
  ASSERT_TRUE(wait_for([&] { return click_button("[data-section=let-control]", "Revoke access…"); }, 10s, 200ms));
  ASSERT_TRUE(click_button("[data-section=let-control]", "Revoke"));
  EXPECT_TRUE(wait_for([&] { link = link_of_b(); return link.is_object() && link["state"] != "connected"; }, 20s,
                       200ms))
      << link.dump();
}

}  // namespace
}  // namespace quorbel::testing
