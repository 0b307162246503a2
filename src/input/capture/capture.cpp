#include "input/capture/capture.hpp"

#include <spdlog/fmt/fmt.h>

#include "input/capture/evdev.hpp"
#include "input/capture/x11.hpp"
#include "support/log.hpp"

namespace quorbel::input::capture {

StartResult start(CaptureCallback callback, GrabFlag grab, const EnvLookup& env, const CaptureFactory& x11_start,
                  const CaptureFactory& evdev_start) {
  const auto session = env("XDG_SESSION_TYPE");
  const bool wayland = (session && *session == "wayland") || env("WAYLAND_DISPLAY").has_value();
  if (!wayland && env("DISPLAY")) {
    auto x11 = x11_start(callback, grab);
    if (x11) return x11;
    support::log::get("quorbel_lib::input::capture")
        ->warn("[INPUT] X11 capture unavailable, trying evdev: {}", x11.error());
  }
  return evdev_start(std::move(callback), std::move(grab));
}

StartResult start(CaptureCallback callback, GrabFlag grab) {
  return start(std::move(callback), std::move(grab), process_env(), x11::starter(), evdev::starter());
}

}  // namespace quorbel::input::capture
