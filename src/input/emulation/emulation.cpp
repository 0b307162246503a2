#include "input/emulation/emulation.hpp"

#include <array>
#include <utility>
#include <vector>

namespace quorbel::input::emulation {
namespace {

constexpr std::array<std::uint16_t, 8> MODIFIERS = {29, 42, 54, 56, 97, 100, 125, 126};

// The tracking rule shared by keys and buttons: only a change of the held set reaches
// the emulator.
template <typename Send>
Status track(std::set<std::uint16_t>& held, std::uint16_t code, bool pressed, Send send) {
  if (pressed) {
    if (!held.insert(code).second) return {};
  } else if (held.erase(code) == 0) {
    return {};
  }
  return send();
}

}  // namespace

bool is_modifier(std::uint16_t code) {
  for (auto m : MODIFIERS) {
    if (m == code) return true;
  }
  return false;
}

Status TrackedEmulator::key(std::uint16_t code, bool pressed) {
  return track(held_keys_, code, pressed, [&] { return emulator->key(code, pressed); });
}

Status TrackedEmulator::button(std::uint16_t code, bool pressed) {
  return track(held_buttons_, code, pressed, [&] { return emulator->button(code, pressed); });
}

void TrackedEmulator::release_all() {
  auto buttons = std::exchange(held_buttons_, {});
  for (auto code : buttons) (void)emulator->button(code, false);
  auto keys = std::exchange(held_keys_, {});
  std::vector<std::uint16_t> modifiers;
  for (auto code : keys) {
    if (is_modifier(code)) {
      modifiers.push_back(code);
    } else {
      (void)emulator->key(code, false);
    }
  }
  for (auto code : modifiers) (void)emulator->key(code, false);
}

void TrackedEmulator::leave() {
  release_all();
  emulator->leave();
}

}  // namespace quorbel::input::emulation
