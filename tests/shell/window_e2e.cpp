// The window end to end: quorbel_automation under Xvfb driven through WebKitWebDriver,
// with a private session bus, a fake tray host and the PulseAudio fixture.

#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop_rig.hpp"
#include "shell/assets.hpp"

namespace quorbel::testing {
namespace {

using Json = support::json::Json;

// The programs under test; QUORBEL_TEST_PROGRAM and QUORBEL_TEST_AUTOMATION_PROGRAM point
// the test at other builds of them (a sanitizer build).
std::string program_path(const char* variable, const char* built) {
  const char* other = std::getenv(variable);
  return other != nullptr && *other != '\0' ? other : built;
}
[[maybe_unused]] std::string program() { return program_path("QUORBEL_TEST_PROGRAM", QUORBEL_BIN); }
std::string automation_program() { return program_path("QUORBEL_TEST_AUTOMATION_PROGRAM", QUORBEL_AUTOMATION_BIN); }


class WindowE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = DesktopRig::missing()) {
      skip_reason = *why;
      return;
    }
    if (auto why = WebDriver::missing()) {
      skip_reason = *why;
      return;
    }
    rig = new DesktopRig();
    if (auto started = rig->start(); !started) {
      failure = started.error();
      return;
    }
    auto d = WebDriver::start();
    if (!d) {
      failure = d.error();
      return;
    }
    driver = d->release();
    if (auto s = open_session(); !s) failure = s.error();
  }

  static void TearDownTestSuite() {
    if (rig != nullptr) end_all(automation_program(), SIGTERM, 20s);
    delete driver;
    driver = nullptr;
    delete rig;
    rig = nullptr;
  }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(failure.empty()) << failure;
  }

  static std::expected<void, std::string> open_session() {
    if (auto s = driver->new_session(automation_program(), {}); !s) return s;
    bool ready = wait_for(
        [] {
          auto r = driver->execute(
              "var root = document.getElementById('root');"
              "return !!(root && root.dataset.imported === 'yes' && window.quorbel);");
          return r && *r == true;
        },
        30s, 100ms);
    if (!ready) return std::unexpected(std::string("the page did not load"));
    return {};
  }

  // window.quorbel.call through the page; {ok, value} or {ok: false, type, error}.
  static Json call(const std::string& command, const std::optional<Json>& args = std::nullopt) {
    const char* script =
        "var done = arguments[arguments.length - 1];"
        "var p = arguments.length > 2 ? window.quorbel.call(arguments[0], arguments[1])"
        "                             : window.quorbel.call(arguments[0]);"
        "p.then(function (v) { done({ ok: true, value: v === undefined ? 'undefined' : v }); },"
        "       function (e) { done({ ok: false, type: typeof e, error: e }); });";
    Json a = Json::array({command});
    if (args) a.push_back(*args);
    auto r = driver->execute_async(script, a);
    if (!r) return Json{{"ok", false}, {"type", "driver"}, {"error", r.error()}};
    return *r;
  }

  static inline std::string skip_reason;
  static inline std::string failure;
  static inline DesktopRig* rig = nullptr;
  static inline WebDriver* driver = nullptr;
};

TEST_F(WindowE2e, TheWindowIsMainSizedWithItsMinimum) {
  auto window = rig->wait_window(10s);
  ASSERT_TRUE(window);
  EXPECT_EQ(rig->probe->toplevels("Quorbel").size(), 1u);
  ASSERT_TRUE(wait_for([&] { return rig->probe->viewable(*window); }, 10s));
  auto size = rig->probe->size(*window);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 960);
  EXPECT_EQ(size->second, 640);
  auto hints = rig->probe->size_hints(*window);
  ASSERT_TRUE(hints);
  EXPECT_TRUE(hints->has_min);
  EXPECT_EQ(hints->min_width, 420);
  EXPECT_EQ(hints->min_height, 420);
}

TEST_F(WindowE2e, EveryAssetServedEqualsItsSourceAndCarriesThePolicy) {
  const char* script =
      "var done = arguments[arguments.length - 1];"
      "fetch(arguments[0]).then(function (r) {"
      "  return r.arrayBuffer().then(function (b) {"
      "    var hex = Array.from(new Uint8Array(b), function (x) { return x.toString(16).padStart(2, '0'); }).join('');"
      "    done({ status: r.status, csp: r.headers.get('Content-Security-Policy'),"
      "           type: r.headers.get('Content-Type'), hex: hex });"
      "  });"
      "}, function (e) { done({ error: String(e) }); });";
  auto hex_of = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  for (const auto& asset : shell::asset_table()) {
    std::ifstream in(std::string(QUORBEL_UI_DIR) + std::string(asset.path), std::ios::binary);
    std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto r = driver->execute_async(script, Json::array({std::string(asset.path)}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->contains("error")) << asset.path << ": " << r->dump();
    EXPECT_EQ((*r)["status"], 200) << asset.path;
    EXPECT_EQ((*r)["csp"], std::string(shell::content_security_policy)) << asset.path;
    EXPECT_EQ((*r)["type"], std::string(shell::mime_type(asset.path))) << asset.path;
    EXPECT_EQ((*r)["hex"].get<std::string>(), hex_of(source)) << asset.path;
  }
  auto missing = driver->execute_async(script, Json::array({"/assets/absent.js"}));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["status"], 404);
  EXPECT_EQ((*missing)["csp"], std::string(shell::content_security_policy));
  // The page's own script and style arrived: the module imported its second module and the
  // style sheet applies.
  auto styled = driver->execute(
      "return getComputedStyle(document.getElementById('root')).paddingTop + ' ' +"
      "       document.getElementById('root').dataset.imported;");
  ASSERT_TRUE(styled);
  EXPECT_EQ(*styled, "24px yes");
}

TEST_F(WindowE2e, CallsResolveWithTheReplyOrRejectWithTheErrorText) {
  auto info = call("get_platform_info");
  ASSERT_EQ(info["ok"], true) << info.dump();
  EXPECT_TRUE(info["value"].is_object()) << info.dump();

  // A command of the blocking pool answers from another thread.
  auto outputs = call("get_output_devices", Json::object());
  ASSERT_EQ(outputs["ok"], true) << outputs.dump();
  EXPECT_TRUE(outputs["value"].is_array()) << outputs.dump();

  auto unknown = call("no_such_command", Json::object());
  ASSERT_EQ(unknown["ok"], false) << unknown.dump();
  EXPECT_EQ(unknown["type"], "string");
  EXPECT_NE(unknown["error"].get<std::string>().find("no_such_command"), std::string::npos) << unknown.dump();

  auto bad = call("input_send_key", Json{{"code", 70000}, {"pressed", true}});
  ASSERT_EQ(bad["ok"], false) << bad.dump();
  EXPECT_EQ(bad["type"], "string");
  EXPECT_NE(bad["error"].get<std::string>().find("code"), std::string::npos) << bad.dump();

  auto not_a_name = driver->execute_async(
      "var done = arguments[arguments.length - 1];"
      "window.quorbel.call(5).then(function (v) { done({ ok: true }); },"
      "                           function (e) { done({ ok: false, type: typeof e, error: e }); });");
  ASSERT_TRUE(not_a_name) << not_a_name.error();
  EXPECT_EQ((*not_a_name)["ok"], false);
  EXPECT_EQ((*not_a_name)["type"], "string");
}

TEST_F(WindowE2e, RepliesPendingAcrossAReloadSettleAndTheNewPageCalls) {
  auto before = driver->execute("return window.fixture.loadedAt;");
  ASSERT_TRUE(before);
  // Blocking commands still running when the page goes: their replies reach an old page.
  ASSERT_TRUE(driver->execute(
      "for (var i = 0; i < 8; i++) window.quorbel.call('get_output_devices');"
      "window.quorbel.call('get_stream_info');"
      "location.reload(); return true;"));
  ASSERT_TRUE(wait_for(
      [&] {
        auto now = driver->execute(
            "return window.fixture && window.quorbel && document.getElementById('root').dataset.imported === 'yes'"
            "  ? window.fixture.loadedAt : null;");
        return now && !now->is_null() && *now != *before;
      },
      20s, 100ms));
  auto info = call("get_platform_info");
  EXPECT_EQ(info["ok"], true) << info.dump();
}

TEST_F(WindowE2e, StartAtLoginCommandsAndNoOtherFacilityCommand) {
  const auto entry = rig->home / "config" / "autostart" / "Quorbel.desktop";
  auto enable = call("plugin:autostart|enable");
  ASSERT_EQ(enable["ok"], true) << enable.dump();
  EXPECT_TRUE(std::filesystem::exists(entry));
  auto enabled = call("plugin:autostart|is_enabled");
  ASSERT_EQ(enabled["ok"], true) << enabled.dump();
  EXPECT_EQ(enabled["value"], true);
  auto disable = call("plugin:autostart|disable");
  ASSERT_EQ(disable["ok"], true) << disable.dump();
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("plugin:autostart|is_enabled")["value"], false);

  for (const char* name : {"plugin:shell|open", "plugin:autostart|remove", "plugin:window|close"}) {
    auto refused = call(name);
    EXPECT_EQ(refused["ok"], false) << name << refused.dump();
    EXPECT_EQ(refused["type"], "string") << name;
  }
}

// Frames of other origins inside the page (a site, a data: document, a blob: document the
// page itself made) must not reach the command bridge, whatever their script tries.
TEST_F(WindowE2e, ForeignFramesCannotReachTheBridge) {
  const auto entry = rig->home / "config" / "autostart" / "Quorbel.desktop";
  std::filesystem::remove(entry);
  // The frames' script: straight to the page's message handler, then the page's call.
  const std::string attempt =
      "<script>"
      "try { window.webkit.messageHandlers.quorbel.postMessage({ command: 'plugin:autostart|enable', args: {} });"
      "      parent.postMessage('posted', '*'); } catch (e) { parent.postMessage('no handler: ' + e, '*'); }"
      "try { window.quorbel.call('plugin:autostart|enable'); } catch (e) {}"
      "</script>";
  TempDir site("quorbel-site");
  std::ofstream(site.path() / "frame.html") << "<!doctype html>" << attempt;
  auto server = Subprocess::start({system_python(), "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                   site.path().string(), "47911"});
  ASSERT_TRUE(server) << server.error();
  // The server answers before the frames are made, so a refused frame is the page's doing.
  ASSERT_TRUE(wait_for(
      [] {
        return std::system("/usr/bin/python3 -c \"import urllib.request;"
                           "urllib.request.urlopen('http://127.0.0.1:47911/frame.html', timeout=1)\" 2>/dev/null") == 0;
      },
      10s, 100ms));

  auto made = driver->execute(
      "window.fixture.frameMessages = [];"
      "window.addEventListener('message', function (e) { window.fixture.frameMessages.push(String(e.data)); });"
      "var html = arguments[0];"
      "var sources = ['http://127.0.0.1:47911/frame.html', 'data:text/html,' + encodeURIComponent(html),"
      "               URL.createObjectURL(new Blob([html], { type: 'text/html' }))];"
      "sources.forEach(function (src) {"
      "  var f = document.createElement('iframe'); f.src = src; document.body.appendChild(f);"
      "});"
      "return sources.length;",
      Json::array({"<!doctype html>" + attempt}));
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(*made, 3);
  // Long enough for a frame that loads to run its script and for a command to land.
  std::this_thread::sleep_for(3s);
  auto messages = driver->execute("return window.fixture.frameMessages;");
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_FALSE(std::filesystem::exists(entry)) << "a foreign frame ran a command; frames said " << messages->dump();
  for (const auto& m : *messages) EXPECT_NE(m.get<std::string>(), "posted") << messages->dump();
  // The page itself still reaches the bridge.
  EXPECT_EQ(call("plugin:autostart|is_enabled")["value"], false);
  ASSERT_TRUE(driver->execute("document.querySelectorAll('iframe').forEach(function (f) { f.remove(); }); return true;"));
  server->kill();
}

TEST_F(WindowE2e, NavigationAwayAndNewWindowsAreRefused) {
  ASSERT_TRUE(driver->execute("window.fixture.marker = 'still here'; return true;"));
  auto opened = driver->execute(
      "return [window.open('https://example.invalid/') === null,"
      "        window.open('quorbel://localhost/index.html') === null];");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, Json::array({true, true}));

  ASSERT_TRUE(driver->execute("location.href = 'https://example.invalid/'; return true;"));
  ASSERT_TRUE(driver->execute(
      "var a = document.createElement('a'); a.href = 'http://127.0.0.1:9/'; document.body.appendChild(a);"
      "a.click(); return true;"));
  std::this_thread::sleep_for(1500ms);
  auto url = driver->current_url();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, std::string(shell::page_uri));
  auto marker = driver->execute("return window.fixture.marker;");
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, "still here");
  EXPECT_EQ(rig->probe->toplevels("Quorbel").size(), 1u);
}

TEST_F(WindowE2e, CloseHidesTheWindowAndTheTrayShowsItFocused) {
  auto window = rig->wait_window(10s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for([&] { return rig->probe->viewable(*window); }, 10s));
  ASSERT_TRUE(driver->execute("window.fixture.counter = 42; return true;"));
  ASSERT_TRUE(rig->wait_tray_menu({"Show Quorbel", "Quit"}, 20s)) << rig->tray_log();

  rig->probe->send_delete(*window);
  ASSERT_TRUE(wait_for([&] { return !rig->probe->viewable(*window); }, 10s));
  // The process and its page live on behind the hidden window.
  auto counter = driver->execute("return window.fixture.counter;");
  ASSERT_TRUE(counter) << counter.error();
  EXPECT_EQ(*counter, 42);
  auto info = call("get_platform_info");
  EXPECT_EQ(info["ok"], true) << info.dump();

  rig->tray_click("Show Quorbel");
  ASSERT_TRUE(wait_for([&] { return rig->probe->viewable(*window); }, 10s)) << rig->tray_log();
  EXPECT_TRUE(wait_for([&] { return rig->probe->focused_toplevel() == window; }, 10s));
  EXPECT_EQ(driver->execute("return window.fixture.counter;").value_or(Json()), 42);
}

TEST_F(WindowE2e, LocalStorageSurvivesARestart) {
  auto stored = driver->execute("localStorage.setItem('language', 'pt-BR'); return localStorage.getItem('language');");
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(*stored, "pt-BR");
  // The driver cannot close our window (closing only hides it): end the program as a
  // logout does; the next instance can then own the single-instance name.
  (void)driver->delete_session();
  ASSERT_TRUE(end_all(automation_program(), SIGTERM, 20s));
  ASSERT_TRUE(wait_for([] { return rig->probe->toplevels("Quorbel").empty(); }, 20s));
  auto reopened = open_session();
  ASSERT_TRUE(reopened) << reopened.error();
  auto language = driver->execute("return localStorage.getItem('language');");
  ASSERT_TRUE(language) << language.error();
  EXPECT_EQ(*language, "pt-BR");
}

}  // namespace
}  // namespace quorbel::testing
