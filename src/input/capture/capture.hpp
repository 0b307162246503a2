#pragma once
// Local input capture on the controlling device: the callback through which captured
// events leave capture, the flag that makes capture take input away from
// the local desktop, and the interface every capture backend stands behind.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "input/common/captured_event.hpp"
#include "input/common/setup_status.hpp"

namespace quorbel::input::capture {

// The event type is the input areas' shared vocabulary (the controller forwards it, the
// on-screen trackpad builds it); capture produces it under its own name too.
using input::CapturedEvent;
using input::describe;

// Called by capture on its own thread, once per event, in the order the events happened;
// the next event waits until it returns. True when the core consumed the event; capture
// ignores the result. Must be thread-safe; copies share whatever the callable captured.
using CaptureCallback = std::function<bool(const CapturedEvent&)>;

// Owned by the input core, which stores true while a remote target is engaged. Capture
// only reads it, once per loop pass, and holds an exclusive grab while it is true.
using GrabFlag = std::shared_ptr<std::atomic<bool>>;

inline GrabFlag make_grab_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A running capture. Owned through a unique pointer by the input core.
class CaptureBackend {
 public:
  // Destroying a backend does what stop does.
  virtual ~CaptureBackend() = default;

  // The display name ("X11 (XInput2)", "evdev"), fixed for the backend's life; callable
  // from any thread at any time, also after the capture thread ended.
  virtual std::string_view name() const = 0;
  // Ends the capture thread and waits for it; afterwards the callback is never called
  // again and any grab is released. Harmless when already stopped. Never call it from
  // the capture thread or while holding a lock that the callback takes.
  virtual void stop() = 0;
};

// Starts the capture that fits this desktop with the callback and the flag, or gives
// the error text for the user. Call it holding no capture and no lock.
using CaptureFactory =
    std::function<std::expected<std::unique_ptr<CaptureBackend>, std::string>(CaptureCallback, GrabFlag)>;

using StartResult = std::expected<std::unique_ptr<CaptureBackend>, std::string>;

// Chooses and starts the capture of this desktop, reading the process environment:
// Wayland sessions (XDG_SESSION_TYPE exactly "wayland", or WAYLAND_DISPLAY set at all) and
// sessions without DISPLAY use the event devices; otherwise X11 is tried first, and a
// failure there is logged as a warning before the event devices are tried. Gives the
// evdev outcome unchanged. A CaptureFactory; the shell hands it to the controller.
StartResult start(CaptureCallback callback, GrabFlag grab);

// The same choice over the given environment and starters (tests; two displays in one
// process).
StartResult start(CaptureCallback callback, GrabFlag grab, const EnvLookup& env, const CaptureFactory& x11_start,
                  const CaptureFactory& evdev_start);

}  // namespace quorbel::input::capture
