// What the open window costs: the program (quorbel_automation, the window and every service)
// and its web processes, under Xvfb with a private bus, a fake tray host and a private sound
// server, with a seeded sender streaming to this device's own receiver on 127.0.0.1. Reads
// utime+stime from /proc over 30 s with the window shown, after the motions of the start-up
// have come to rest, then over 30 s with the window closed to the tray. Prints one JSON line;
// CPU is in per cent of one core, in all and per process name (the program alone carries the
// audio of the stream).
// Run it inside a network namespace of its own (tests/fixtures/env/in_netns.sh): the stream uses
// the fixed ports.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "window_bench.hpp"

using namespace quorbel;
using namespace quorbel::testing;
using Json = support::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto SPAN = 30s;

const char* SEED = R"({
  "senders": [{"id": "tx-0000c0a1", "label": "Loop", "target_ip": "127.0.0.1", "target_hostname": null,
               "target_endpoint_id": "rx-0000c0a2", "target_endpoint_label": "Speakers", "input_device_id": null,
               "channels": "auto", "use_manual_ip": true, "auto_start": true, "volume": 1.0}],
  "receivers": [{"id": "rx-0000c0a2", "label": "Speakers", "output_device_id": null, "auto_start": true,
                 "volume": 1.0}],
  "canvas_layout": {}
})";

// Fields 14 and 15 of /proc/<pid>/stat (utime, stime) and 4 (the parent), counted after the
// command name, which may hold blanks.
struct Stat {
  std::string name;
  pid_t parent = 0;
  long long ticks = 0;
};

std::optional<Stat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  Stat s;
  auto open = line.find('(');
  s.name = line.substr(open + 1, close - open - 1);
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 4) s.parent = std::stoi(field);
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  s.ticks = utime + stime;
  return s;
}

// The program and every process below it (its web and network processes).
std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto s = stat_of(std::stoi(name));
      if (s && s->parent == out[i]) out.push_back(std::stoi(name));
    }
  }
  return out;
}

std::map<std::string, long long> ticks_of(const std::vector<pid_t>& pids) {
  std::map<std::string, long long> by_name;
  for (pid_t p : pids) {
    if (auto s = stat_of(p)) by_name[s->name] += s->ticks;
  }
  return by_name;
}

// Per cent of one core that the program's tree used over SPAN: "all", then per process name.
Json cpu_percent(pid_t program) {
  auto pids = tree_of(program);
  auto t0 = Clock::now();
  auto before = ticks_of(pids);
  std::this_thread::sleep_for(SPAN);
  auto after = ticks_of(pids);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto percent = [&](long long ticks) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  };
  Json out = Json::object();
  long long all = 0;
  for (const auto& [name, ticks] : after) {
    out[name] = percent(ticks - before[name]);
    all += ticks - before[name];
  }
  out["all"] = percent(all);
  return out;
}

bool streaming(WebDriver& driver) {
  auto r = driver.call_command("get_stream_info");
  if (!r.value("ok", false)) return false;
  const auto& info = r["value"];
  return !info["senders"].empty() && !info["receivers"].empty() && info["senders"][0]["status"] == "streaming" &&
         info["receivers"][0]["running"] == true;
}

Json running_animations(WebDriver& driver) {
  auto r = driver.execute(
      "return document.getAnimations().filter(function (a) { return a.playState === 'running'; })"
      ".map(function (a) { return a.animationName || 'other'; });");
  return r ? *r : Json::array();
}

}  // namespace

int main() {
  Json out;
  DesktopRig rig;
  if (auto status = start_bench_desktop(rig, out)) return *status;
  if (!rig.pulse->load_null_sink("speakers", 2)) {
    std::fprintf(stderr, "no null sink\n");
    return 1;
  }
  auto settings = rig.home / "config" / "app.quorbel" / "settings.json";
  std::filesystem::create_directories(settings.parent_path());
  std::ofstream(settings) << SEED;

  auto driver = WebDriver::start();
  if (!driver) {
    std::fprintf(stderr, "%s\n", driver.error().c_str());
    return 1;
  }
  auto& d = **driver;
  if (auto s = d.new_session(QUORBEL_AUTOMATION_BIN, {}); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  if (!wait_for([&] { return streaming(d); }, 30s, 250ms)) {
    std::fprintf(stderr, "the seeded stream did not start: %s\n", d.call_command("get_stream_info").dump().c_str());
    return 1;
  }
  auto window = rig.wait_window(10s);
  auto programs = pids_of(QUORBEL_AUTOMATION_BIN);
  if (!window || programs.size() != 1) {
    std::fprintf(stderr, "no window or not one program\n");
    return 1;
  }
  // The edges turn active on the next status poll; what moves then is given time to rest.
  std::this_thread::sleep_for(2s);
  auto t0 = Clock::now();
  wait_for([&] { return running_animations(d).empty(); }, 20s, 250ms);
  out["rest_after_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
  out["active_edges"] = d.execute("return document.querySelectorAll('.canvas-edge.active').length;").value_or(Json());
  out["visible_cpu_percent"] = cpu_percent(programs[0]);
  out["visible_still_running"] = running_animations(d);

  rig.probe->send_delete(*window);
  if (!wait_for([&] { return !rig.probe->viewable(*window); }, 10s)) {
    std::fprintf(stderr, "the window did not hide\n");
    return 1;
  }
  out["hidden_cpu_percent"] = cpu_percent(programs[0]);
  out["hidden_streaming"] = streaming(d);

  (void)d.delete_session();
  end_all(QUORBEL_AUTOMATION_BIN, SIGTERM, 20s);
  std::puts(out.dump().c_str());
  return 0;
}
