#pragma once
// Turns a touchpad's absolute finger reports into mouse-like events: one finger moves the
// pointer, two fingers scroll, a short tap clicks (the finger count picks the button), and
// a physical click with two or three fingers becomes a right or middle click.
//
// One per touchpad device, owned and used only by the evdev capture thread.

#include <linux/input-event-codes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "input/capture/capture.hpp"
#include "support/clock.hpp"

namespace quorbel::input::capture {

class Touchpad {
 public:
  static constexpr auto TAP_TIME = std::chrono::milliseconds(180);
  static constexpr float TAP_TRAVEL = 2.0f;
  static constexpr float MOTION_FACTOR = 5.0f;
  static constexpr float SCROLL_FACTOR_X = 15.0f;
  static constexpr float SCROLL_FACTOR_Y = -15.0f;

  // Resolutions in device units per millimetre (or per hundredth of the pad's width when
  // the device reports none).
  Touchpad(float res_x, float res_y, std::shared_ptr<const support::Clock> clock = support::steady_clock());

  // The latest ABS_X / ABS_Y values.
  void set_x(std::int32_t value) { x_ = value; }
  void set_y(std::int32_t value) { y_ = value; }

  // One EV_KEY event with a code above 255 (value 0 is up, anything else down).
  void key(std::uint16_t code, std::int32_t value, std::vector<CapturedEvent>& pending);
  // One SYN_REPORT, after the device's own relative motion was emitted.
  void sync(std::vector<CapturedEvent>& pending);

  float res_x() const { return res_x_; }
  float res_y() const { return res_y_; }
  std::uint8_t fingers() const { return fingers_; }

 private:
  void decide_tap(std::vector<CapturedEvent>& pending);

  std::shared_ptr<const support::Clock> clock_;
  std::optional<std::int32_t> x_;
  std::optional<std::int32_t> y_;
  std::optional<support::Instant> touch_start_;
  std::optional<std::pair<std::int32_t, std::int32_t>> last_;
  bool button_down_ = false;
  std::uint16_t button_code_ = 0;
  float res_x_;
  float res_y_;
  float travel_ = 0;
  std::uint8_t fingers_ = 0;
  std::uint8_t last_fingers_ = 0;
  std::uint8_t max_fingers_ = 0;
};

}  // namespace quorbel::input::capture
