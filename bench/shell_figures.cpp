// Figures of the window layer, printed as one JSON line:
// - the embedded table: raw and Brotli sizes, the time to decode every file (median of 20);
// - launch to first command: from WebKitWebDriver's new-session request (which starts
//   quorbel_automation) until a `get_platform_info` call from the page is answered,
//   median of 5 launches; and from the same request until the canvas shows its first node;
//   on the way, where the page's own clock puts the start of its navigation and its first
//   paint (the program and the page run on one host and share the wall clock);
// - the page-side round trip of `get_platform_info`: 1000 calls one after another,
//   p50 and p99 in microseconds.
// Run it inside a network namespace of its own (tests/fixtures/env/in_netns.sh).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "shell/assets.hpp"
#include "window_bench.hpp"

using namespace quorbel;
using namespace quorbel::testing;
using Clock = std::chrono::steady_clock;
using Json = support::json::Json;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

bool call_answered(WebDriver& driver) {
  auto r = driver.execute_async(
      "var done = arguments[arguments.length - 1];"
      "if (!window.quorbel) { done(false); return; }"
      "window.quorbel.call('get_platform_info').then(function () { done(true); }, function () { done(true); });");
  return r && *r == true;
}

// The wall-clock time, in milliseconds since the epoch, as the page's performance.timeOrigin counts.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool canvas_drawn(WebDriver& driver) {
  auto r = driver.execute("return !!document.querySelector('.react-flow__node .canvas-node');");
  return r && *r == true;
}

}  // namespace

int main() {
  Json out;
  std::size_t raw = 0, compressed = 0;
  for (const auto& a : shell::asset_table()) {
    raw += a.raw_size;
    compressed += a.brotli.size();
  }
  std::vector<double> decode_ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    for (const auto& a : shell::asset_table()) {
      if (!shell::decode(a)) return 1;
    }
    decode_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  out["files"] = shell::asset_table().size();
  out["raw_bytes"] = raw;
  out["brotli_bytes"] = compressed;
  out["decode_all_ms_median"] = median(decode_ms);

  DesktopRig rig;
  if (auto status = start_bench_desktop(rig, out)) return *status;
  auto driver = WebDriver::start();
  if (!driver) {
    std::fprintf(stderr, "%s\n", driver.error().c_str());
    return 1;
  }
  std::vector<double> launch_ms, canvas_ms, navigation_ms, paint_ms;
  for (int i = 0; i < 5; ++i) {
    const double wall0 = wall_ms();
    auto t0 = Clock::now();
    if (auto s = (*driver)->new_session(QUORBEL_AUTOMATION_BIN, {}); !s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      return 1;
    }
    if (!wait_for([&] { return call_answered(**driver); }, 30s, 1ms)) return 1;
    launch_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!wait_for([&] { return canvas_drawn(**driver); }, 30s, 1ms)) return 1;
    canvas_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    auto page = (*driver)->execute(
        "var p = performance.getEntriesByType('paint').filter(function (e) {"
        "  return e.name === 'first-contentful-paint'; })[0];"
        "return { origin: performance.timeOrigin, paint: p ? p.startTime : -1 };");
    if (page && page->is_object() && (*page)["origin"].is_number()) {
      const double origin = (*page)["origin"].get<double>();
      navigation_ms.push_back(origin - wall0);
      const auto& paint = (*page)["paint"];
      if (paint.is_number() && paint.get<double>() >= 0) paint_ms.push_back(origin + paint.get<double>() - wall0);
    }
    if (i < 4) {
      (void)(*driver)->delete_session();
      end_all(QUORBEL_AUTOMATION_BIN, SIGTERM, 20s);
    }
  }
  out["launch_to_first_command_ms"] = launch_ms;
  out["launch_to_first_command_ms_median"] = median(launch_ms);
  out["launch_to_first_canvas_ms"] = canvas_ms;
  out["launch_to_first_canvas_ms_median"] = median(canvas_ms);
  out["launch_to_navigation_start_ms"] = navigation_ms;
  out["launch_to_navigation_start_ms_median"] = median(navigation_ms);
  out["launch_to_first_paint_ms"] = paint_ms;
  out["launch_to_first_paint_ms_median"] = median(paint_ms);

  auto rtt = (*driver)->execute_async(
      "var done = arguments[arguments.length - 1];"
      "var times = [];"
      "var start = performance.now();"
      "function one(i) {"
      "  if (i === 1000) {"
      "    var total = performance.now() - start;"
      "    times.sort(function (a, b) { return a - b; });"
      "    done({ p50: times[500] * 1000, p99: times[990] * 1000, mean_us: total /* ms for 1000 calls */, timer_resolution_us: 1000 });"
      "    return;"
      "  }"
      "  var t0 = performance.now();"
      "  window.quorbel.call('get_platform_info').then(function () { times.push(performance.now() - t0); one(i + 1); },"
      "                                              function (e) { done({ error: String(e) }); });"
      "}"
      "one(0);");
  if (rtt) out["get_platform_info_round_trip_us"] = *rtt;
  (void)(*driver)->delete_session();
  end_all(QUORBEL_AUTOMATION_BIN, SIGTERM, 20s);
  std::puts(out.dump().c_str());
  return 0;
}
