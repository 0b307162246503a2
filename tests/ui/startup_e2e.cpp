// The web UI in the real window: quorbel_automation under Xvfb with a private bus and sound
// server, driven through WebKitWebDriver. A seeded settings.json starts its receiver and
// its sender (aimed at that receiver on 127.0.0.1), the file survives the bootstrap, a
// reload starts nothing again, the language choice survives a restart, and an unreadable
// file starts nothing and stays as it was. The privacy policy is read by keyboard alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../shell/desktop_rig.hpp"

namespace quorbel::testing {
namespace {

using Json = support::json::Json;

const Json SEED = Json::parse(R"({
  "senders": [{"id": "tx-0000e2e2", "label": "Loop", "target_ip": "127.0.0.1", "target_hostname": null,
               "target_endpoint_id": "rx-0000e2e1", "target_endpoint_label": "Speakers", "input_device_id": null,
               "channels": "auto", "use_manual_ip": true, "auto_start": true, "volume": 1.0}],
  "receivers": [{"id": "rx-0000e2e1", "label": "Speakers", "output_device_id": null, "auto_start": true,
                 "volume": 1.0}],
  "canvas_layout": {"self": {"x": 10.0, "y": 20.0}}
})");

class UiStartupE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = DesktopRig::missing()) GTEST_SKIP() << *why;
    if (auto why = WebDriver::missing()) GTEST_SKIP() << *why;
    rig = std::make_unique<DesktopRig>();
    auto started = rig->start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(rig->pulse->load_null_sink("speakers", 2));
    ASSERT_TRUE(rig->pulse->load_null_sink("headphones", 2));
    auto d = WebDriver::start();
    ASSERT_TRUE(d) << d.error();
    driver = std::move(*d);
    std::filesystem::create_directories(settings_path().parent_path());
  }

  void TearDown() override {
    if (driver) (void)driver->delete_session();
    if (rig) end_all(QUORBEL_AUTOMATION_BIN, SIGTERM, 20s);
  }

  std::filesystem::path settings_path() const { return rig->home / "config" / "app.quorbel" / "settings.json"; }

  std::string read_settings() const {
    std::ifstream in(settings_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  void write_settings(const std::string& bytes) const {
    std::ofstream out(settings_path(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Starts the program and waits until the UI has drawn its app bar.
  ::testing::AssertionResult open() {
    if (auto s = driver->new_session(QUORBEL_AUTOMATION_BIN, {}); !s) return ::testing::AssertionFailure() << s.error();
    return drawn();
  }

  ::testing::AssertionResult drawn() {
    bool ok = wait_for(
        [&] {
          auto r = driver->execute("return !!(document.querySelector('.appbar .pill') && window.quorbel);");
          return r && *r == true;
        },
        30s, 100ms);
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the UI did not draw";
  }

  ::testing::AssertionResult restart() {
    (void)driver->delete_session();
    if (!end_all(QUORBEL_AUTOMATION_BIN, SIGTERM, 20s)) return ::testing::AssertionFailure() << "did not exit";
    if (!wait_for([&] { return rig->probe->toplevels("Quorbel").empty(); }, 20s)) {
      return ::testing::AssertionFailure() << "the window stayed";
    }
    return open();
  }

  Json call(const std::string& command, const Json& args = Json::object()) { return driver->call_command(command, args); }

  Json stream_info() {
    auto r = call("get_stream_info");
    return r.value("ok", false) ? r["value"] : Json();
  }

  bool both_running(int sessions) {
    auto info = stream_info();
    if (!info.is_object() || info["senders"].empty() || info["receivers"].empty()) return false;
    return info["receivers"][0]["running"] == true && info["senders"][0]["status"] == "streaming" &&
           info["receivers"][0]["inbound_sessions"] == sessions;
  }

  std::unique_ptr<DesktopRig> rig;
  std::unique_ptr<WebDriver> driver;
};

TEST_F(UiStartupE2e, SeededEndpointsStartOnceTheFileStaysAndTheLanguageSurvivesARestart) {
  write_settings(SEED.dump(2));
  ASSERT_TRUE(open());
  ASSERT_TRUE(wait_for([&] { return both_running(1); }, 30s, 250ms)) << stream_info().dump();
  ASSERT_TRUE(wait_for([&] { return Json::parse(read_settings(), nullptr, false) == SEED; }, 10s))
      << read_settings();

  ASSERT_TRUE(driver->execute("setTimeout(function () { location.reload(); }, 0); return true;"));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(drawn());
  std::this_thread::sleep_for(3s);  // the reloaded page's bootstrap and auto-start pass
  EXPECT_TRUE(both_running(1)) << "a reload connected again: " << stream_info().dump();
  EXPECT_EQ(Json::parse(read_settings(), nullptr, false), SEED);

  ASSERT_TRUE(driver->execute("localStorage.setItem('language', 'pt-BR'); return true;"));
  ASSERT_TRUE(restart());
  auto lang = driver->execute("return document.documentElement.lang;");
  ASSERT_TRUE(lang);
  EXPECT_EQ(*lang, "pt-BR");
  auto added = call("add_sender");
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  EXPECT_TRUE(added["value"]["label"].get<std::string>().starts_with("Transmissor")) << added.dump();
}

TEST_F(UiStartupE2e, AnUnreadableSettingsFileStartsNothingAndStaysAsItWas) {
  // A directory where the file belongs cannot be read at all, so it is neither set aside
  // nor written over (a file that merely does not parse is set aside instead).
  std::filesystem::create_directory(settings_path());
  std::ofstream(settings_path() / "keep") << "kept";
  ASSERT_TRUE(open());
  bool toast = wait_for(
      [&] {
        auto r = driver->execute(
            "var t = document.querySelector('[role=alert]'); return t ? t.textContent : '';");
        return r && r->is_string() && r->get<std::string>().starts_with("Failed to read settings: ");
      },
      20s, 100ms);
  EXPECT_TRUE(toast);
  std::this_thread::sleep_for(3s);
  auto info = stream_info();
  EXPECT_TRUE(info["senders"].empty()) << info.dump();
  EXPECT_TRUE(info["receivers"].empty()) << info.dump();
  EXPECT_TRUE(std::filesystem::is_directory(settings_path()));
  std::string kept;
  std::getline(std::ifstream(settings_path() / "keep"), kept);
  EXPECT_EQ(kept, "kept");
}

// The window's web view makes no scrolling area focusable by itself, so the privacy policy
// must offer its text to the keyboard: Tab reaches it, PageDown scrolls it to its end, the
// arrows and Home move it, and Tab goes on to the dialog's buttons; in the window as it
// opens and at its narrowest, where the dialog is a sheet without a close button.
TEST_F(UiStartupE2e, ThePrivacyPolicyIsReadByKeyboardAlone) {
  ASSERT_TRUE(open());
  auto ask = [&](const std::string& script) {
    auto r = driver->execute(script);
    return r ? *r : Json();
  };
  const std::string text = "document.querySelector('.policy').parentElement";
  auto read_by_keyboard = [&](const std::string& layout) {
    SCOPED_TRACE(layout);
    ASSERT_TRUE(driver->execute("document.querySelector('.canvas-toolbar button').click(); return true;"));
    // Narrow, the settings open on their list of pages: General is the first.
    ASSERT_TRUE(wait_for([&] { return ask("return !!document.querySelector('[role=dialog] .list-row');") == true; }, 10s));
    if (ask("return !document.querySelector('[data-page=general]');") == true) {
      ASSERT_TRUE(driver->execute("document.querySelector('[role=dialog] .list-row').click(); return true;"));
    }
    ASSERT_TRUE(wait_for([&] { return ask("return !!document.querySelector('[data-page=general] .list-row');") == true; }, 10s));
    ASSERT_TRUE(driver->execute("document.querySelector('[data-page=general] .list-row').focus(); return true;"));
    ASSERT_TRUE(driver->press_key(WebDriver::ENTER));
    ASSERT_TRUE(wait_for([&] { return ask("return !!document.querySelector('.policy');") == true; }, 10s));
    auto extent = ask("var el = " + text + "; return [el.scrollHeight, el.clientHeight];");
    ASSERT_TRUE(extent.is_array() && extent[0].get<int>() > extent[1].get<int>() + 100) << extent.dump();

    const std::string on_text = "var el = " + text + "; return el === document.activeElement;";
    std::vector<std::string> stops;
    for (int i = 0; i < 6 && ask(on_text) != true; ++i) {
      ASSERT_TRUE(driver->press_key(WebDriver::TAB));
      auto what = ask(
          "var el = document.activeElement; return el ? el.tagName + ' ' + (el.getAttribute('aria-label') || "
          "el.textContent.slice(0, 20)) : '';");
      stops.push_back(what.is_string() ? what.get<std::string>() : what.dump());
    }
    ASSERT_EQ(ask(on_text), true) << "Tab went through: " << ::testing::PrintToString(stops);

    ASSERT_TRUE(driver->press_key(WebDriver::PAGE_DOWN, 30));
    EXPECT_TRUE(wait_for(
        [&] { return ask("var el = " + text + "; return el.scrollTop + el.clientHeight >= el.scrollHeight - 2;") == true; },
        10s))
        << ask("var el = " + text + "; return [el.scrollTop, el.clientHeight, el.scrollHeight];").dump();
    ASSERT_TRUE(driver->press_key(WebDriver::HOME));
    EXPECT_TRUE(wait_for([&] { return ask("return " + text + ".scrollTop === 0;") == true; }, 10s));
    ASSERT_TRUE(driver->press_key(WebDriver::ARROW_DOWN, 3));
    EXPECT_TRUE(wait_for([&] { return ask("return " + text + ".scrollTop > 0;") == true; }, 10s));
    ASSERT_TRUE(driver->press_key(WebDriver::TAB));
    EXPECT_EQ(ask("return document.activeElement.tagName;"), "BUTTON");
    // Both dialogs close, the policy first.
    ASSERT_TRUE(driver->press_key(WebDriver::ESCAPE, 2));
    ASSERT_TRUE(wait_for([&] { return ask("return !document.querySelector('[role=dialog]');") == true; }, 10s));
  };

  read_by_keyboard("960x640");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver->set_window_size(420, 420));
  ASSERT_TRUE(wait_for([&] { return ask("return window.innerWidth <= 420;") == true; }, 10s))
      << ask("return [window.innerWidth, window.innerHeight];").dump();
  read_by_keyboard("420x420");
}

}  // namespace
}  // namespace quorbel::testing
