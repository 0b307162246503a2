#pragma once
// Key codes as they travel through the input path: Linux input event codes (the kernel's
// KEY_* numbering), unsigned 16-bit.

#include <cstdint>

namespace quorbel::input::keys {

inline constexpr std::uint16_t KEY_ESC = 1;
inline constexpr std::uint16_t KEY_LEFTCTRL = 29;
inline constexpr std::uint16_t KEY_LEFTSHIFT = 42;
inline constexpr std::uint16_t KEY_RIGHTSHIFT = 54;
inline constexpr std::uint16_t KEY_LEFTALT = 56;
inline constexpr std::uint16_t KEY_RIGHTCTRL = 97;
inline constexpr std::uint16_t KEY_RIGHTALT = 100;
inline constexpr std::uint16_t KEY_LEFTMETA = 125;
inline constexpr std::uint16_t KEY_RIGHTMETA = 126;

// Maps a right-hand modifier onto its left-hand twin, so that a chord stored with the left
// keys fires with either hand; every other code is returned unchanged.
std::uint16_t normalize_modifier(std::uint16_t code);

}  // namespace quorbel::input::keys
