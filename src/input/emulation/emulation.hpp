#pragma once
// Injection of a controlling host's input into this desktop: the interface every
// injection path stands behind, what the path factory needs from the input core, and
// the wrapper that remembers what it pressed so nothing stays held when control leaves.
//
// Codes are Linux input event codes (keys KEY_*, buttons 272 left, 273 right, 274
// middle ...). Scroll is in 1/120 of a notch, positive dy up, positive dx right.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <chrono>

#include "input/common/keymap.hpp"
#include "input/common/setup_status.hpp"

namespace quorbel::input::emulation {

// Success, or a human-readable error text.
using Status = std::expected<void, std::string>;

// One injection path. Used by one thread at a time (the caller keeps it under its own
// lock) and movable between threads; implementations hold no locks of their own.
class Emulator {
 public:
  virtual ~Emulator() = default;

  // The path's display name, fixed for the emulator's life. Never fails.
  virtual std::string_view name() const = 0;
  // Relative pointer motion, applied unchanged (fractions may be kept by the path).
  virtual Status motion(float dx, float dy) = 0;
  // One button going down (pressed) or up. A code the path cannot express succeeds.
  virtual Status button(std::uint16_t code, bool pressed) = 0;
  // Scroll by the given amounts, in 1/120 of a notch.
  virtual Status scroll(float dx, float dy) = 0;
  // One key going down or up. A code the path cannot express succeeds.
  virtual Status key(std::uint16_t code, bool pressed) = 0;
  // Types UTF-8 text in the desktop's layout; its keys are not tracked by TrackedEmulator.
  virtual Status text(std::string_view text) = 0;
  // Notifications that a host takes control / control ends. Do nothing in every path.
  virtual void enter() {}
  virtual void leave() {}
};

// Stores a new portal restore token. Called from the portal's own thread whenever the
// desktop hands one out; may be moved to and called from any thread.
using RestoreTokenCallback = std::function<void(std::string token)>;

// What the factory needs for the portal path; every other path drops it.
struct EmulationContext {
  // The token saved last (the settings' portal_restore_token). A credential: never logged.
  std::optional<std::string> restore_token;
  RestoreTokenCallback on_restore_token;
};

// Opens the first injection path that works on this desktop, or gives the error text
// for the user. May block for minutes (a portal consent dialog): call it from a
// background thread, never with a lock held.
using EmulatorFactory =
    std::function<std::expected<std::unique_ptr<Emulator>, std::string>(EmulationContext context)>;

// Builds the text-typing table when the emulator is made; KeyLookup::create by default.
using LookupSource = std::function<std::optional<keymap::KeyLookup>()>;
LookupSource detected_lookup();

// value truncated toward zero into 32 bits, saturating; NaN is 0.
std::int32_t saturate_i32(float value);

// Amounts in 1/120 of a notch, added to a running remainder: the whole notches (saturated
// to 32 bits) and what stays, which is always below one notch. Shared by the paths that
// scroll in whole notches.
struct Notches {
  std::int32_t count = 0;
  float rest = 0;
};
Notches take_notches(float rest, float amount);
// The whole part (toward zero) of rest + amount, saturated to 32 bits, and what stays.
struct Whole {
  std::int32_t count = 0;
  float rest = 0;
};
Whole take_whole(float rest, float amount);

// An opened injection path, or why it could not be opened.
using Opened = std::expected<std::unique_ptr<Emulator>, std::string>;

// How long the portal path may wait for the desktop's consent dialog.
inline constexpr std::chrono::seconds PORTAL_WAIT{180};

// The paths emulation::create chooses between, in its order. Only the portal path gets
// the context; it also gets the bound on its wait for the desktop's answer.
struct PathConstructors {
  std::function<Opened(EmulationContext context, std::chrono::milliseconds wait)> portal;
  std::function<Opened()> wlroots;
  std::function<Opened()> xtest;
  std::function<Opened()> uinput;
};

// The paths of this build: the portal (EI), the compositor's virtual pointer and keyboard,
// XTest on DISPLAY, uinput on /dev/uinput.
PathConstructors default_paths();

// The EmulatorFactory of the program: under Wayland (WAYLAND_DISPLAY set, even empty) the
// portal, then wlroots; else with DISPLAY set XTest; then uinput in every case. The first
// that opens is returned; when none does, their failures joined by "; " in
// "No way to inject input on this desktop ({})" (or the Portuguese text). Blocks (up to
// PORTAL_WAIT for the portal, up to 10 s for the compositor's virtual devices): call it
// from a background thread.
Opened create(EmulationContext context);
// The same choice over a given environment and paths.
Opened create(EmulationContext context, const EnvLookup& env, const PathConstructors& paths,
              std::chrono::milliseconds portal_wait = PORTAL_WAIT);
// create(context) as an EmulatorFactory (the overloads make `create` itself ambiguous
// where a std::function is expected).
EmulatorFactory program_factory();

// Left/right control, shift, alt and meta: released after every other key on leave.
bool is_modifier(std::uint16_t code);

// An emulator together with the keys and buttons it holds pressed. Callers inject keys
// and buttons through it and everything else directly on `emulator`.
class TrackedEmulator {
 public:
  explicit TrackedEmulator(std::unique_ptr<Emulator> emulator) : emulator(std::move(emulator)) {}

  // A press of a held key or a release of a key not held succeeds without reaching the
  // emulator; otherwise the held set changes first (and keeps the change even when the
  // emulator then fails) and the emulator's result is returned.
  Status key(std::uint16_t code, bool pressed);
  // The same rule for buttons.
  Status button(std::uint16_t code, bool pressed);
  // Releases every held button (ascending), every held non-modifier key (ascending),
  // then the held modifiers (ascending), ignoring errors; then the emulator's leave.
  // Never fails; both sets are empty afterwards.
  void leave();
  // The releases of leave without the notification.
  void release_all();

  const std::set<std::uint16_t>& held_keys() const { return held_keys_; }
  const std::set<std::uint16_t>& held_buttons() const { return held_buttons_; }

  std::unique_ptr<Emulator> emulator;

 private:
  std::set<std::uint16_t> held_keys_;
  std::set<std::uint16_t> held_buttons_;
};

}  // namespace quorbel::input::emulation
