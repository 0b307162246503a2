#pragma once
// Injection through a Wayland compositor's virtual pointer and virtual keyboard (the
// protocols compositors built on wlroots offer). The keyboard brings its own keymap: the
// one our text-typing table was built from, so typed characters come out as looked up.
//
// One thread, "input-wlroots", owns the Wayland connection, the virtual devices and an XKB
// state; the emulator's operations only queue commands to it and never wait for the
// compositor. The emulator never reconnects; a new connection comes from a new emulator.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "input/emulation/emulation.hpp"
#include "input/emulation/queued.hpp"
#include "input/common/keymap.hpp"
#include "support/link_queue.hpp"

struct wl_display;
struct wl_event_queue;
struct wl_registry;
struct wl_seat;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace quorbel::input::emulation::wlroots {

namespace cmd = emulation::cmd;
using emulation::Cmd;
using CommandSender = support::BasicLinkQueueSender<Cmd>;
using CommandReceiver = support::BasicLinkQueueReceiver<Cmd>;

inline constexpr std::string_view NAME = "wlroots virtual input";
inline constexpr std::string_view CLOSED = "Wayland connection closed";
inline constexpr std::string_view NO_ANSWER = "the compositor didn't answer";
inline constexpr std::string_view THREAD_DIED = "wlroots thread died";
// How long connect waits for the compositor to finish the set-up: a compositor that
// accepts the connection and never answers must not hold up the other injection paths.
inline constexpr std::chrono::seconds SETUP_BOUND{10};

// The dispatch state of the connection's event queue. Every event the compositor sends on
// our objects is read and ignored, so it keeps nothing.
struct State {};

// What the set-up hands to the command loop. Move-only; releases the proxies, the queue
// and the connection (in that order) when dropped.
struct Parts {
  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  State state;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;

  Parts() = default;
  Parts(Parts&& other) noexcept;
  Parts& operator=(Parts&& other) noexcept;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts();

 private:
  void release();
};

// The vertical and horizontal parts of one scroll, as the virtual pointer takes them.
struct Axis {
  std::uint32_t axis;  // 0 vertical, 1 horizontal
  double value;        // 15 per notch; positive down / right
  std::int32_t discrete;
};
// The axis_discrete requests of scroll (dx, dy): vertical first, each only when non-zero.
std::vector<Axis> scroll_axes(double dx, double dy);
// Milliseconds since start as the protocol's 32-bit stamp (wraps).
std::uint32_t stamp(std::chrono::steady_clock::duration since_start);

// Connects from the environment (WAYLAND_DISPLAY or an inherited socket), binds the seat
// and both managers, creates the virtual pointer and keyboard and hands the keyboard the
// keymap text in a memory file. Failures: "no Wayland display: {}", "registry: {}",
// "no wl_seat", "compositor lacks zwlr_virtual_pointer_manager_v1", "compositor lacks
// zwp_virtual_keyboard_manager_v1", "memfd_create failed", "keymap write: {}",
// "Wayland roundtrip: {}". Runs on the emulator's thread.
std::expected<Parts, std::string> setup(std::string_view keymap_text);

// Turns each queued command into requests (a frame after each pointer command; after a key
// the XKB state's modifiers) and flushes after each one. Returns when no sender is left
// or the connection is lost ("[INPUT] Wayland connection lost"); destroys both devices on
// the way out.
void run(Parts& parts, CommandReceiver& commands, std::string_view keymap_text);

class WlrootsEmulator final : public QueuedEmulator<CommandSender> {
 public:
  // Builds the typing table, starts "input-wlroots" (detached) and waits at most
  // setup_bound for its set-up. Failures: "no XKB keymap available", the thread-start
  // error, setup's texts, "wlroots thread died", "the compositor didn't answer". A thread
  // still setting up when the wait gives up ends by itself once it finds no sender.
  // Once running, the operations fail with "Wayland connection closed" when the thread
  // no longer takes commands.
  static std::expected<std::unique_ptr<WlrootsEmulator>, std::string> connect(
      const LookupSource& lookup = detected_lookup(), std::chrono::milliseconds setup_bound = SETUP_BOUND);

  std::string_view name() const override { return NAME; }

  WlrootsEmulator(CommandSender sender, keymap::KeyLookup lookup)
      : QueuedEmulator(std::move(sender), std::move(lookup), CLOSED) {}
};

}  // namespace quorbel::input::emulation::wlroots
