#pragma once
// A desktop for the window layer's end-to-end tests: Xvfb, a private session bus, a fake
// tray host on it, the PulseAudio fixture, private HOME and XDG directories, no
// accessibility bus. The programs under test inherit the environment set here.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/common/eventually.hpp"
#include "fixtures/common/scoped_env.hpp"
#include "fixtures/common/subprocess.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/env/dbus_session.hpp"
#include "fixtures/env/pulse_server.hpp"
#include "fixtures/env/webdriver.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/probes/xcb_probe.hpp"
#include "support/text/json.hpp"

namespace quorbel::testing {

using namespace std::chrono_literals;

// The window tests' checks ask the page or scan the process table, which costs more than
// reading a field: they poll at 50 ms unless a test asks for another step.
template <typename F>
bool wait_for(F check, std::chrono::milliseconds timeout, std::chrono::milliseconds step = 50ms) {
  return eventually(std::move(check), timeout, step);
}

// The live processes of this executable in this test's network namespace (tests run side
// by side, each in a namespace of its own, and start the same programs).
inline std::vector<pid_t> pids_of(const std::string& exe) {
  std::vector<pid_t> out;
  const auto target = std::filesystem::weakly_canonical(exe);
  std::error_code ec;
  const auto own_net = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto link = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || link != target) continue;
    auto net = std::filesystem::read_symlink(entry.path() / "ns" / "net", ec);
    if (!ec && net == own_net) out.push_back(std::stoi(name));
  }
  return out;
}

// Sends a signal to every process of this executable and waits until they are gone.
inline bool end_all(const std::string& exe, int sig, std::chrono::milliseconds timeout) {
  for (pid_t pid : pids_of(exe)) ::kill(pid, sig);
  return wait_for([&] { return pids_of(exe).empty(); }, timeout);
}

class DesktopRig {
 public:
  static std::optional<std::string> missing() {
    if (auto why = Xvfb::missing()) return why;
    if (auto why = DbusSession::missing()) return why;
    if (auto why = PulseServer::missing()) return why;
    if (::access(system_python(), X_OK) != 0) return std::string("/usr/bin/python3 is missing");
    return std::nullopt;
  }

  std::expected<void, std::string> start() {
    for (const char* dir : {"config", "data", "cache", "runtime"}) {
      std::filesystem::create_directories(home / dir);
    }
    ::chmod((home / "runtime").c_str(), 0700);
    set("HOME", home.path().string());
    set("XDG_CONFIG_HOME", (home / "config").string());
    set("XDG_DATA_HOME", (home / "data").string());
    set("XDG_CACHE_HOME", (home / "cache").string());
    set("XDG_RUNTIME_DIR", (home / "runtime").string());
    set("NO_AT_BRIDGE", "1");
    set("GDK_BACKEND", "x11");
    set("LIBGL_ALWAYS_SOFTWARE", "1");
    set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    unset("WAYLAND_DISPLAY");
    unset("XDG_SESSION_TYPE");
    set("QUORBEL_LOG", "info");
    auto x = Xvfb::start();
    if (!x) return std::unexpected("Xvfb: " + x.error());
    xvfb = std::move(*x);
    set("DISPLAY", xvfb->display());
    auto b = DbusSession::start();
    if (!b) return std::unexpected("dbus: " + b.error());
    bus = std::move(*b);
    set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    auto p = PulseServer::start();
    if (!p) return std::unexpected("pulse: " + p.error());
    pulse = std::move(*p);
    auto pr = XcbProbe::connect(xvfb->display());
    if (!pr) return std::unexpected(pr.error());
    probe = std::move(*pr);
    return start_tray_host();
  }

  std::expected<void, std::string> start_tray_host() {
    fifo = (home / "tray-commands").string();
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0) return std::unexpected(std::string("mkfifo failed"));
    auto host = Subprocess::start({system_python(), QUORBEL_FAKE_TRAY_HOST, fifo});
    if (!host) return std::unexpected("tray host: " + host.error());
    tray_host.emplace(std::move(*host));
    auto line = tray_host->read_line(10s);
    if (!line || line->find("\"ready\"") == std::string::npos) {
      return std::unexpected("tray host did not start: " + line.value_or("(nothing)"));
    }
    return {};
  }

  // Reads the tray host's lines until a menu with exactly these labels was printed.
  // `pump` runs between reads (a test that hosts the tray itself turns its main loop there).
  bool wait_tray_menu(const std::vector<std::string>& labels, std::chrono::milliseconds timeout,
                      const std::function<void()>& pump = {}) {
    if (last_menu == labels) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (pump) {
        pump();
        left = std::min(left, std::chrono::milliseconds(10));
      }
      auto line = tray_host->read_line(left);
      if (!line) {
        if (pump) continue;
        break;
      }
      tray_lines.push_back(*line);
      auto event = support::json::Json::parse(*line, nullptr, false);
      if (event.is_discarded() || !event.is_object()) continue;
      if (event.value("event", "") == "item") last_item = event;
      if (event.value("event", "") != "menu") continue;
      last_menu.clear();
      for (const auto& item : event["items"]) last_menu.push_back(item.value("label", ""));
      if (last_menu == labels) return true;
    }
    return false;
  }

  // Clicks a tray entry through the host, as a desktop's tray would.
  void tray_click(const std::string& label) {
    std::ofstream out(fifo);
    out << "click " << label << "\n";
  }

  // Asks the host to print the menu again (after a restart of the program).
  void tray_reprint() {
    last_menu.clear();
    std::ofstream out(fifo);
    out << "menu\n";
  }

  std::string tray_log() const {
    std::string all;
    for (const auto& l : tray_lines) all += l + "\n";
    return all;
  }

  // The program's one top-level window "Quorbel", once it exists.
  std::optional<xcb_window_t> wait_window(std::chrono::milliseconds timeout) {
    std::optional<xcb_window_t> found;
    wait_for([&] { return (found = probe->toplevel("Quorbel")).has_value(); }, timeout);
    return found;
  }

  void set(const std::string& name, const std::string& value) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  void unset(const std::string& name) { env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt)); }

  TempDir home{"quorbel-shell"};
  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<DbusSession> bus;
  std::unique_ptr<PulseServer> pulse;
  std::unique_ptr<XcbProbe> probe;
  std::optional<Subprocess> tray_host;
  std::string fifo;
  std::vector<std::string> last_menu;
  support::json::Json last_item;
  std::vector<std::string> tray_lines;
};

}  // namespace quorbel::testing
