#pragma once
// One input event as the controlling device captures it and forwards it, and as the
// on-screen trackpad and keyboard build it.

#include <cstdint>
#include <string>
#include <variant>

namespace quorbel::input {

// One input event. Build it with the named constructors (motion, button, scroll, key);
// read it with std::visit or std::get_if on `value`.
struct CapturedEvent {
  // Relative pointer motion with fractions: positive dx right, positive dy down.
  struct Motion {
    float dx = 0;
    float dy = 0;
    bool operator==(const Motion&) const = default;
  };
  // A mouse button went down (pressed) or up; code 272 left, 273 right, 274 middle ...
  struct Button {
    bool pressed = false;
    std::uint16_t code = 0;
    bool operator==(const Button&) const = default;
  };
  // Scrolling in 1/120 of a notch: positive dy up (away from the user), positive dx right.
  struct Scroll {
    float dx = 0;
    float dy = 0;
    bool operator==(const Scroll&) const = default;
  };
  // A keyboard key went down or up; a Linux KEY_* code, never an X11 keycode.
  // Right-hand modifiers keep their own codes (97, 54, 100, 126).
  struct Key {
    bool pressed = false;
    std::uint16_t code = 0;
    bool operator==(const Key&) const = default;
  };

  std::variant<Motion, Button, Scroll, Key> value;

  static CapturedEvent motion(float dx, float dy) { return {Motion{dx, dy}}; }
  static CapturedEvent button(std::uint16_t code, bool pressed) { return {Button{pressed, code}}; }
  static CapturedEvent scroll(float dx, float dy) { return {Scroll{dx, dy}}; }
  static CapturedEvent key(std::uint16_t code, bool pressed) { return {Key{pressed, code}}; }

  bool operator==(const CapturedEvent&) const = default;
};

// "key 30 down", "motion 1.5,-2" ... for logs and test messages.
std::string describe(const CapturedEvent& event);

}  // namespace quorbel::input
