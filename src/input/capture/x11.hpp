#pragma once
// Capture in X11 sessions through XInput2 raw events of all master devices, which the
// server delivers whichever window has the focus. While the grab flag is set, keyboard
// and pointer are grabbed so the local desktop gets nothing, and the pointer is kept at
// the centre of the screen.
//
// The grab window is an override-redirect InputOnly child of the root that covers the
// screen and is mapped only while grabbed: a grab on the root window itself stops the
// server from delivering this client's own raw events, so capture would go deaf while
// engaged and the hotkey back would never arrive.

#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "input/capture/capture.hpp"

namespace quorbel::input::capture::x11 {

// One XInput2 axis value in 32.32 fixed point.
struct Fp3232 {
  std::int32_t integral = 0;
  std::uint32_t frac = 0;
};

// XInput 2.1 or later is needed (raw events delivered to every client).
bool version_supported(std::uint32_t major, std::uint32_t minor);

// A raw button press or release: buttons 1-3, 8, 9 as Linux buttons; 4-7 as wheel notches
// on press only; nothing else.
std::optional<CapturedEvent> raw_button(std::uint32_t detail, bool pressed);
// A raw key: X keycode minus 8 when that is a 16-bit Linux code.
std::optional<CapturedEvent> raw_key(std::uint32_t detail, bool pressed);
// Axis 0 and axis 1 of a valuator mask and its values, in mask order; an axis the event
// does not carry is absent. The walk stops at the first set bit above 1.
using Axes = std::array<std::optional<double>, 2>;
Axes raw_axes(std::span<const std::uint32_t> mask, std::span<const Fp3232> values);
// A raw motion from its valuator mask and its transformed values: axis 0 is dx, axis 1
// dy; nothing when both are 0.
std::optional<CapturedEvent> raw_motion(std::span<const std::uint32_t> mask, std::span<const Fp3232> values);

// How one source device's two axes report. A relative axis gives amounts; an absolute one
// (tablet, touchscreen, virtual machine pointer, an absolute XTest move) gives positions,
// which become the difference from that source's previous position, times scale (screen
// pixels per device unit), and nothing at the source's first position.
struct AxisTrack {
  std::array<std::optional<double>, 2> last;  // the previous position of each absolute axis
};
std::optional<CapturedEvent> source_motion(AxisTrack& track, const Axes& axes, std::array<bool, 2> absolute,
                                           std::array<double, 2> scale = {1.0, 1.0});

// The window to grab on and the screen it covers.
struct GrabTarget {
  xcb_window_t root = 0;
  xcb_window_t window = 0;  // the InputOnly child
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// Grab (true only when keyboard and pointer were both grabbed) or release (always true).
bool set_grab(xcb_connection_t* connection, const GrabTarget& target, bool grab);

class X11Capture final : public CaptureBackend {
 public:
  // Connects to display (the DISPLAY variable when none), checks XInput 2.1+ and selects
  // the raw events; every failure closes the connection and gives the text.
  static std::expected<std::unique_ptr<X11Capture>, std::string> start(CaptureCallback callback, GrabFlag grab,
                                                                       std::optional<std::string> display = {});
  ~X11Capture() override;
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  std::string_view name() const override { return "X11 (XInput2)"; }
  void stop() override;

 private:
  X11Capture() = default;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::thread thread_;
};

// A CaptureFactory that starts X11Capture on display (DISPLAY when none).
CaptureFactory starter(std::optional<std::string> display = {});

}  // namespace quorbel::input::capture::x11
