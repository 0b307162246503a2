// The program on a desktop: the shipped quorbel (and quorbel_automation where a command
// is needed) under Xvfb with a private session bus, a fake tray host and the PulseAudio
// fixture: start minimised, tray texts, a second launch, quit, SIGTERM, no display.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop_rig.hpp"
#include "fixtures/common/scoped_env.hpp"
#include "fixtures/env/headless_sway.hpp"

namespace quorbel::testing {
namespace {

using Json = support::json::Json;

// The programs under test; QUORBEL_TEST_PROGRAM and QUORBEL_TEST_AUTOMATION_PROGRAM point
// the test at other builds of them (a sanitizer build).
std::string program_path(const char* variable, const char* built) {
  const char* other = std::getenv(variable);
  return other != nullptr && *other != '\0' ? other : built;
}
std::string program() { return program_path("QUORBEL_TEST_PROGRAM", QUORBEL_BIN); }
std::string automation_program() { return program_path("QUORBEL_TEST_AUTOMATION_PROGRAM", QUORBEL_AUTOMATION_BIN); }


// Local ports of the program's services that are bound in this network namespace.
std::set<int> program_ports_bound() {
  std::set<int> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      int port = std::stoi(local.substr(colon + 1), nullptr, 16);
      if (port >= 45678 && port <= 45681) found.insert(port);
    }
  }
  return found;
}

class DesktopE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = DesktopRig::missing()) {
      skip_reason = *why;
      return;
    }
    rig = new DesktopRig();
    if (auto started = rig->start(); !started) failure = started.error();
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(failure.empty()) << failure;
  }
  void TearDown() override {
    // No instance outlives its test: the next one must be able to own the name. A launch
    // still between fork and exec is not yet seen by its name, so the kill repeats until
    // none is left.
    auto none_left = [] {
      bool none = true;
      for (const std::string& bin : {program(), automation_program()}) {
        for (pid_t pid : pids_of(bin)) {
          ::kill(pid, SIGKILL);
          none = false;
        }
      }
      return none;
    };
    EXPECT_TRUE(wait_for(none_left, 20s)) << "an instance outlived its test";
  }

  static bool mic_modules_loaded() {
    auto modules = rig->pulse->pactl({"list", "modules", "short"});
    return modules && modules->find("quorbel_virtual_mic") != std::string::npos;
  }

  // Runs a program with its standard error joined to the output the test reads.
  static Subprocess launch(const std::vector<std::string>& argv) {
    std::vector<std::string> cmd = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    auto p = Subprocess::start(cmd);
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }

  static std::string drain(Subprocess& p) {
    std::string all;
    while (auto line = p.read_line(200ms)) all += *line + "\n";
    return all;
  }

  // The program whose display just went away ends with status 1, after the shut-down.
  static void expect_shut_down_after_losing_the_display(Subprocess& child) {
    auto code = child.wait(20s);
    ASSERT_TRUE(code.has_value()) << "the program outlived its display";
    const std::string out = drain(child);
    EXPECT_EQ(*code, 1) << out;
    EXPECT_FALSE(mic_modules_loaded()) << "the virtual microphone outlived the display\n" << out;
    EXPECT_NE(out.find("[APP] Lost the connection to the display; shutting down"), std::string::npos) << out;
  }

  static inline std::string skip_reason;
  static inline std::string failure;
  static inline DesktopRig* rig = nullptr;
};

TEST_F(DesktopE2e, MinimizedSecondLaunchAndTrayQuit) {
  auto first = launch({program(), "--minimized"});
  ASSERT_TRUE(rig->wait_tray_menu({"Show Quorbel", "Quit"}, 30s)) << rig->tray_log() << drain(first);
  EXPECT_EQ(rig->last_item.value("title", ""), "Quorbel");
  EXPECT_EQ(rig->last_item.value("id", ""), "app.quorbel");
  EXPECT_FALSE(rig->last_item.value("icon_theme_path", "").empty());
  // Minimised: for a while after the tray is up, no window of ours is ever viewable.
  EXPECT_FALSE(wait_for(
      [] {
        for (auto w : rig->probe->toplevels("Quorbel")) {
          if (rig->probe->viewable(w)) return true;
        }
        return false;
      },
      1500ms, 20ms));
  ASSERT_TRUE(wait_for(mic_modules_loaded, 20s)) << drain(first);

  // A second launch hands over to the first and ends; the first shows its window focused.
  // It ends as soon as the first has answered, and the first answers on a thread of its
  // own; the bound leaves a loaded machine room to load the program and only catches a
  // launch that stays.
  auto started = std::chrono::steady_clock::now();
  auto second = launch({program()});
  auto code = second.wait(20s);
  ASSERT_TRUE(code.has_value()) << "the second launch did not end within 20 s";
  const std::string said = drain(second);
  EXPECT_EQ(*code, 0) << said;
  // It had its answer: it did not give up waiting for one.
  EXPECT_EQ(said.find("[APP] The running instance did not answer"), std::string::npos) << said;
  std::printf("second launch ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  auto window = rig->wait_window(10s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for([&] { return rig->probe->viewable(*window); }, 10s));
  EXPECT_TRUE(wait_for([&] { return rig->probe->focused_toplevel() == window; }, 10s));
  EXPECT_EQ(rig->probe->toplevels("Quorbel").size(), 1u);
  EXPECT_FALSE(first.wait(0ms).has_value());

  rig->tray_click("Quit");
  auto quit = first.wait(20s);
  ASSERT_TRUE(quit.has_value()) << rig->tray_log();
  EXPECT_EQ(*quit, 0) << drain(first);
  EXPECT_FALSE(mic_modules_loaded());
}

TEST_F(DesktopE2e, LanguageReTextsTheTray) {
  if (auto why = WebDriver::missing()) GTEST_SKIP() << *why;
  auto driver = WebDriver::start();
  ASSERT_TRUE(driver) << driver.error();
  ASSERT_TRUE((*driver)->new_session(automation_program(), {"--minimized"}));
  rig->tray_reprint();
  ASSERT_TRUE(rig->wait_tray_menu({"Show Quorbel", "Quit"}, 30s)) << rig->tray_log();
  auto set_language = [&](const std::string& language) {
    auto r = (*driver)->execute_async(
        "var done = arguments[arguments.length - 1];"
        "window.quorbel.call('set_language', { language: arguments[0] }).then(function (v) { done(v); },"
        "  function (e) { done('failed: ' + e); });",
        Json::array({language}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null()) << r->dump();
  };
  set_language("pt-BR");
  EXPECT_TRUE(rig->wait_tray_menu({"Mostrar Quorbel", "Sair"}, 10s)) << rig->tray_log();
  set_language("en");
  EXPECT_TRUE(rig->wait_tray_menu({"Show Quorbel", "Quit"}, 10s)) << rig->tray_log();
  set_language("pt");
  EXPECT_FALSE(rig->wait_tray_menu({"Mostrar Quorbel", "Sair"}, 1s));
}

TEST_F(DesktopE2e, SigtermShutsDownAndExitsZero) {
  auto child = launch({program()});
  ASSERT_TRUE(rig->wait_window(30s)) << drain(child);
  ASSERT_TRUE(wait_for(mic_modules_loaded, 20s)) << drain(child);
  auto pids = pids_of(program());
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGTERM);
  auto code = child.wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << drain(child);
  EXPECT_FALSE(mic_modules_loaded());
}

TEST_F(DesktopE2e, LosingTheDisplayShutsDownBeforeTheProgramEnds) {
  // A display of its own, so that the rig's stays for the other tests.
  auto own = Xvfb::start();
  ASSERT_TRUE(own) << own.error();
  auto probe = XcbProbe::connect((*own)->display());
  ASSERT_TRUE(probe) << probe.error();
  ScopedEnv display("DISPLAY", (*own)->display());
  auto child = launch({program()});
  ASSERT_TRUE(wait_for([&] { return (*probe)->toplevel("Quorbel").has_value(); }, 30s)) << drain(child);
  ASSERT_TRUE(wait_for(mic_modules_loaded, 20s)) << drain(child);
  probe->reset();
  (*own)->kill();
  expect_shut_down_after_losing_the_display(child);
}

TEST_F(DesktopE2e, LosingTheCompositorShutsDownBeforeTheProgramEnds) {
  if (auto why = HeadlessSway::missing()) GTEST_SKIP() << *why;
  auto sway = HeadlessSway::start();
  ASSERT_TRUE(sway) << sway.error();
  ScopedEnv wayland("WAYLAND_DISPLAY", (*sway)->socket());
  ScopedEnv backend("GDK_BACKEND", "wayland");
  ScopedEnv no_x("DISPLAY", std::nullopt);
  // The tray menu is made at the end of the set-up: then the loop runs.
  rig->tray_reprint();
  auto child = launch({program()});
  ASSERT_TRUE(rig->wait_tray_menu({"Show Quorbel", "Quit"}, 30s)) << rig->tray_log() << drain(child);
  ASSERT_TRUE(wait_for(mic_modules_loaded, 20s)) << drain(child);
  ::kill((*sway)->pid(), SIGKILL);
  expect_shut_down_after_losing_the_display(child);
}

TEST_F(DesktopE2e, SigtermDuringStartUpShutsDownOnceTheLoopRuns) {
  // The set-up asks for the host name while it starts the input service: a host-name
  // program that marks the moment and then takes its time holds the set-up there.
  TempDir stub("quorbel-stub");
  const auto mark = stub.path() / "asked";
  {
    std::ofstream script(stub.path() / "hostname");
    script << "#!/bin/sh\n: > '" << mark.string() << "'\nsleep 1\necho stub-host\n";
  }
  std::filesystem::permissions(stub.path() / "hostname", std::filesystem::perms(0755));
  const char* path = std::getenv("PATH");
  ScopedEnv search("PATH", stub.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  auto child = launch({program()});
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(mark); }, 30s, 2ms)) << drain(child);
  auto pids = pids_of(program());
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGTERM);
  auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value());
  const std::string out = drain(child);
  EXPECT_EQ(*code, 0) << "ended by the signal rather than by the shut-down\n" << out;
  EXPECT_FALSE(mic_modules_loaded()) << out;
}

// Reads the program's output until a line holds the text; everything read so far is
// appended to `seen`.
bool read_until(Subprocess& p, const std::string& text, std::chrono::milliseconds timeout, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = p.read_line(200ms);
    if (!line) continue;
    seen += *line + "\n";
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(DesktopE2e, WithoutATrayHostTheCloseButtonMinimisesAndSaysWhy) {
  const std::string notice = "[APP] No system tray is shown on this desktop";
  // A session bus of its own, at first without any tray host on it.
  auto bus = DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  // The window is viewable, the close button pressed: with no window manager here a
  // minimise request leaves it mapped, where hiding would unmap it.
  auto close_keeps_the_window = [](Subprocess& child, std::string& out, std::optional<xcb_window_t> window) {
    if (!window) return ::testing::AssertionFailure() << "no window\n" << out << drain(child);
    if (!wait_for([&] { return rig->probe->viewable(*window); }, 10s)) {
      return ::testing::AssertionFailure() << "not shown\n" << out << drain(child);
    }
    rig->probe->send_delete(*window);
    if (wait_for([&] { return !rig->probe->viewable(*window); }, 2s)) {
      return ::testing::AssertionFailure() << "the close hid the window with no tray to bring it back";
    }
    return ::testing::AssertionSuccess();
  };
  {
    auto child = launch({program()});
    std::string out;
    EXPECT_TRUE(read_until(child, notice, 30s, out)) << out;
    EXPECT_TRUE(close_keeps_the_window(child, out, rig->wait_window(30s)));
    ::kill(pids_of(program()).at(0), SIGTERM);
    ASSERT_EQ(child.wait(20s), std::optional<int>(0));
    out += drain(child);
    EXPECT_EQ(occurrences(out, notice), 1u) << out;
  }
  {
    // Started minimised: the window is there to bring back (minimised, where a window
    // manager runs), not hidden.
    auto child = launch({program(), "--minimized"});
    std::string out;
    EXPECT_TRUE(read_until(child, notice, 30s, out)) << out;
    auto window = rig->wait_window(30s);
    ASSERT_TRUE(window) << out << drain(child);
    EXPECT_TRUE(wait_for([&] { return rig->probe->viewable(*window); }, 10s)) << "started hidden with no tray";
    ::kill(pids_of(program()).at(0), SIGTERM);
    ASSERT_EQ(child.wait(20s), std::optional<int>(0));
  }
  // A tray host that goes away while the program runs.
  const std::string fifo = (rig->home / "own-tray-commands").string();
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto host = Subprocess::start({system_python(), QUORBEL_FAKE_TRAY_HOST, fifo});
  ASSERT_TRUE(host) << host.error();
  auto ready = host->read_line(10s);
  ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos) << ready.value_or("(nothing)");
  auto child = launch({program()});
  std::string tray;
  ASSERT_TRUE(wait_for([&] {
    while (auto line = host->read_line(50ms)) {
      tray += *line + "\n";
      if (line->find("\"menu\"") != std::string::npos) return true;
    }
    return false;
  }, 30s)) << tray << drain(child);
  // The window hides while the tray is there.
  auto window = rig->wait_window(30s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for([&] { return rig->probe->viewable(*window); }, 10s));
  rig->probe->send_delete(*window);
  ASSERT_TRUE(wait_for([&] { return !rig->probe->viewable(*window); }, 10s));
  host->kill();
  std::string out;
  EXPECT_TRUE(read_until(child, notice, 20s, out)) << out;
  // Back through a second launch, then the close button only minimises.
  // (The indicator library may add a window of its own once the watcher is gone: the
  // main window is the one found before.)
  auto second = launch({program()});
  EXPECT_EQ(second.wait(10s), std::optional<int>(0));
  EXPECT_TRUE(close_keeps_the_window(child, out, window));
  ::kill(pids_of(program()).at(0), SIGTERM);
  EXPECT_EQ(child.wait(20s), std::optional<int>(0));
}

TEST_F(DesktopE2e, WithoutATrayLibraryStartUpEndsWithItsText) {
  ScopedEnv libs("QUORBEL_TEST_TRAY_LIBRARIES", "libquorbel-absent-a.so.1:libquorbel-absent-b.so.1");
  auto child = launch({automation_program()});
  auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value());
  const std::string out = drain(child);
  EXPECT_EQ(*code, 1) << out;
  EXPECT_NE(out.find("libquorbel-absent-a.so.1"), std::string::npos) << out;
  EXPECT_NE(out.find("libquorbel-absent-b.so.1"), std::string::npos) << out;
  // What the start-up began before it failed is undone as on a quit.
  EXPECT_FALSE(mic_modules_loaded());
}

TEST_F(DesktopE2e, WithoutADisplayItEndsWithStatusOneAndBindsNoPort) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  auto child = launch({program()});
  std::set<int> seen;
  std::optional<int> code;
  wait_for(
      [&] {
        auto now = program_ports_bound();
        seen.insert(now.begin(), now.end());
        return (code = child.wait(0ms)).has_value();
      },
      20s, 5ms);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(drain(child).find("display"), std::string::npos);
}

}  // namespace
}  // namespace quorbel::testing
