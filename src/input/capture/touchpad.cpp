#include "input/capture/touchpad.hpp"

#include <algorithm>
#include <cmath>

namespace quorbel::input::capture {

Touchpad::Touchpad(float res_x, float res_y, std::shared_ptr<const support::Clock> clock)
    : clock_(std::move(clock)), res_x_(res_x), res_y_(res_y) {}

void Touchpad::key(std::uint16_t code, std::int32_t value, std::vector<CapturedEvent>& pending) {
  const bool down = value != 0;
  switch (code) {
    case BTN_LEFT:
    case BTN_RIGHT:
    case BTN_MIDDLE:
      if (down) {
        std::uint16_t pass_on = code;
        if (code == BTN_LEFT && fingers_ == 2) pass_on = BTN_RIGHT;
        if (code == BTN_LEFT && fingers_ == 3) pass_on = BTN_MIDDLE;
        button_down_ = true;
        button_code_ = pass_on;
        pending.push_back(CapturedEvent::button(pass_on, true));
      } else {
        // The release goes out with the code the press went out with, even when the
        // finger count changed in between.
        if (button_down_) pending.push_back(CapturedEvent::button(button_code_, false));
        button_down_ = false;
      }
      break;
    case BTN_TOOL_FINGER:
      if (down) {
        fingers_ = 1;
      } else if (fingers_ == 1) {
        fingers_ = 0;
      }
      break;
    case BTN_TOOL_DOUBLETAP:
      if (down) {
        fingers_ = 2;
      } else if (fingers_ == 2) {
        fingers_ = 0;
      }
      break;
    case BTN_TOOL_TRIPLETAP:
      if (down) {
        fingers_ = 3;
      } else if (fingers_ == 3) {
        fingers_ = 0;
      }
      break;
    case BTN_TOUCH:
      if (down) {
        touch_start_ = clock_->now();
        max_fingers_ = 0;
        travel_ = 0;
      } else {
        decide_tap(pending);
        last_.reset();
      }
      break;
    default:
      break;
  }
  max_fingers_ = std::max(max_fingers_, fingers_);
}

void Touchpad::decide_tap(std::vector<CapturedEvent>& pending) {
  auto start = touch_start_;
  touch_start_.reset();
  if (!start) return;
  if (clock_->now() - *start > TAP_TIME) return;
  if (travel_ > TAP_TRAVEL) return;
  if (button_down_) return;
  std::uint16_t code = BTN_LEFT;
  if (max_fingers_ == 2) code = BTN_RIGHT;
  if (max_fingers_ == 3) code = BTN_MIDDLE;
  pending.push_back(CapturedEvent::button(code, true));
  pending.push_back(CapturedEvent::button(code, false));
}

void Touchpad::sync(std::vector<CapturedEvent>& pending) {
  if (!x_ || !y_) return;
  if (fingers_ != last_fingers_) {
    last_.reset();
    last_fingers_ = fingers_;
  }
  if (fingers_ == 0) {
    last_.reset();
    return;
  }
  if (last_) {
    // In 64 bits: a jump between the ends of the 32-bit range does not fit in 32.
    const auto diff_x = static_cast<std::int64_t>(*x_) - last_->first;
    const auto diff_y = static_cast<std::int64_t>(*y_) - last_->second;
    const float dx = static_cast<float>(diff_x) / res_x_;
    const float dy = static_cast<float>(diff_y) / res_y_;
    travel_ += std::sqrt(dx * dx + dy * dy);
    if (dx != 0 || dy != 0) {
      if (fingers_ == 1) {
        pending.push_back(CapturedEvent::motion(dx * MOTION_FACTOR, dy * MOTION_FACTOR));
      } else if (fingers_ == 2) {
        pending.push_back(CapturedEvent::scroll(dx * SCROLL_FACTOR_X, dy * SCROLL_FACTOR_Y));
      }
    }
  }
  last_ = std::pair(*x_, *y_);
}

}  // namespace quorbel::input::capture
