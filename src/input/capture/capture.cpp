#include "input/capture/capture.hpp"

#include <spdlog/fmt/fmt.h>

#include "input/capture/evdev.hpp"
#include "input/capture/x11.hpp"
#include "support/log.hpp"

namespace quorbel::input::capture {

std::string describe(const CapturedEvent& event) {
  struct Visitor {
    std::string operator()(const CapturedEvent::Motion& m) const { return fmt::format("motion {},{}", m.dx, m.dy); }
    std::string operator()(const CapturedEvent::Button& b) const {
      return fmt::format("button {} {}", b.code, b.pressed ? "down" : "up");
    }
    std::string operator()(const CapturedEvent::Scroll& s) const { return fmt::format("scroll {},{}", s.dx, s.dy); }
    std::string operator()(const CapturedEvent::Key& k) const {
      return fmt::format("key {} {}", k.code, k.pressed ? "down" : "up");
    }
  };
  return std::visit(Visitor{}, event.value);
}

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
