#pragma once
// The start of a benchmark of the real window: the desktop of the window layer's tests (Xvfb,
// a private bus, a tray host, a sound server) with only warnings in the program's log.

#include <cstdio>
#include <optional>

#include "shell/desktop_rig.hpp"

namespace quorbel::testing {

// Starts the desktop. Empty when it runs; otherwise the status the benchmark ends with: 0
// when a component is missing (the reason is added to `out` as "skipped" and `out` is
// printed), 1 when the desktop failed to start.
inline std::optional<int> start_bench_desktop(DesktopRig& rig, support::json::Json& out) {
  auto why = DesktopRig::missing();
  if (!why) why = WebDriver::missing();
  if (why) {
    out["skipped"] = *why;
    std::puts(out.dump().c_str());
    return 0;
  }
  if (auto s = rig.start(); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  rig.set("QUORBEL_LOG", "warn");
  return std::nullopt;
}

}  // namespace quorbel::testing
