#include "input/emulation/emulation.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "i18n/i18n.hpp"
#include "input/emulation/libei.hpp"
#include "input/emulation/libei_portal.hpp"
#include "input/emulation/uinput.hpp"
#include "input/emulation/wlroots.hpp"
#include "input/emulation/x11.hpp"

namespace quorbel::input::emulation {
namespace {

constexpr float NOTCH = 120.0f;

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

std::int32_t saturate_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

LookupSource detected_lookup() {
  return [] { return keymap::KeyLookup::create(); };
}

Notches take_notches(float rest, float amount) {
  const float sum = rest + amount;
  Notches out;
  out.count = saturate_i32(std::trunc(sum / NOTCH));
  // Only the part below one notch stays, also when the count saturated: otherwise one
  // absurd amount would keep every later scroll at the limit for the emulator's life.
  out.rest = std::fmod(sum, NOTCH);
  if (!std::isfinite(out.rest)) out.rest = 0;
  return out;
}

Whole take_whole(float rest, float amount) {
  const float sum = rest + amount;
  const float whole = std::trunc(sum);
  Whole out;
  out.count = saturate_i32(whole);
  out.rest = sum - whole;
  if (!std::isfinite(out.rest)) out.rest = 0;
  return out;
}

PathConstructors default_paths() {
  PathConstructors paths;
  paths.portal = [](EmulationContext context, std::chrono::milliseconds wait) -> Opened {
    auto opened = libei::LibeiEmulator::connect(
        [context = std::move(context)] { return libei::open(context.restore_token, context.on_restore_token); }, wait);
    if (!opened) return std::unexpected(opened.error());
    return std::move(*opened);
  };
  paths.wlroots = []() -> Opened {
    auto opened = wlroots::WlrootsEmulator::connect();
    if (!opened) return std::unexpected(opened.error());
    return std::move(*opened);
  };
  paths.xtest = []() -> Opened {
    auto opened = XTestEmulator::connect();
    if (!opened) return std::unexpected(opened.error());
    return std::move(*opened);
  };
  paths.uinput = []() -> Opened {
    auto opened = UinputEmulator::open();
    if (!opened) return std::unexpected(opened.error());
    return std::move(*opened);
  };
  return paths;
}

Opened create(EmulationContext context) { return create(std::move(context), process_env(), default_paths()); }

EmulatorFactory program_factory() {
  return [](EmulationContext context) { return create(std::move(context)); };
}

Opened create(EmulationContext context, const EnvLookup& env, const PathConstructors& paths,
              std::chrono::milliseconds portal_wait) {
  // Only presence counts: a variable set to the empty text is set.
  const bool wayland = env("WAYLAND_DISPLAY").has_value();
  const bool x11 = env("DISPLAY").has_value();
  std::vector<std::string> failures;
  auto attempt = [&](const char* prefix, auto&& open) -> std::optional<std::unique_ptr<Emulator>> {
    Opened opened = open();
    if (opened) return std::move(*opened);
    failures.push_back(fmt::format("{}: {}", prefix, opened.error()));
    return std::nullopt;
  };
  if (wayland) {
    if (auto e = attempt("libei portal", [&] { return paths.portal(std::move(context), portal_wait); })) {
      return std::move(*e);
    }
    if (auto e = attempt("wlroots", paths.wlroots)) return std::move(*e);
  } else if (x11) {
    if (auto e = attempt("XTest", paths.xtest)) return std::move(*e);
  }
  if (auto e = attempt("uinput", paths.uinput)) return std::move(*e);
  const std::string joined = fmt::format("{}", fmt::join(failures, "; "));
  return std::unexpected(i18n::tr(fmt::format("No way to inject input on this desktop ({})", joined),
                                  fmt::format("Não há como simular entrada neste computador ({})", joined)));
}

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
