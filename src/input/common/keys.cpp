#include "input/common/keys.hpp"

namespace quorbel::input::keys {

std::uint16_t normalize_modifier(std::uint16_t code) {
  switch (code) {
    case KEY_RIGHTCTRL:
      return KEY_LEFTCTRL;
    case KEY_RIGHTSHIFT:
      return KEY_LEFTSHIFT;
    case KEY_RIGHTALT:
      return KEY_LEFTALT;
    case KEY_RIGHTMETA:
      return KEY_LEFTMETA;
    default:
      return code;
  }
}

}  // namespace quorbel::input::keys
