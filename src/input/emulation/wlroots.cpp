#include "input/emulation/wlroots.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/thread.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace quorbel::input::emulation::wlroots {

namespace {

using Clock = std::chrono::steady_clock;

const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input::emulation::wlroots");
  return log;
}

std::string errno_text(int err) { return std::strerror(err); }

// The protocol's keymap format for XKB text version 1.
constexpr std::uint32_t KEYMAP_FORMAT_XKB_V1 = 1;
// How long one flush may wait for a compositor that is slow to read before the
// connection counts as lost.
constexpr auto FLUSH_BOUND = std::chrono::seconds(5);

// What the registry listed when the set-up looked: the first of each global we need.
struct Globals {
  std::uint32_t seat_name = 0, seat_version = 0;
  std::uint32_t pointer_name = 0, pointer_version = 0;
  std::uint32_t keyboard_name = 0, keyboard_version = 0;
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  // Only the set-up's first roundtrip looks; later announcements find no data and pass.
  auto* globals = static_cast<Globals*>(data);
  if (globals == nullptr) return;
  const std::string_view which(interface);
  if (which == wl_seat_interface.name && globals->seat_name == 0) {
    globals->seat_name = name;
    globals->seat_version = version;
  } else if (which == zwlr_virtual_pointer_manager_v1_interface.name && globals->pointer_name == 0) {
    globals->pointer_name = name;
    globals->pointer_version = version;
  } else if (which == zwp_virtual_keyboard_manager_v1_interface.name && globals->keyboard_name == 0) {
    globals->keyboard_name = name;
    globals->keyboard_version = version;
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

std::string display_error(wl_display* display) {
  const int err = wl_display_get_error(display);
  return errno_text(err != 0 ? err : errno);
}

// Writes all of data, going on after short writes and interruptions.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends what is buffered. A compositor that is merely slow to read fills the socket
// (EAGAIN); that is waited out for a bounded time rather than taken for a lost connection.
bool flush(wl_display* display) {
  const auto deadline = Clock::now() + FLUSH_BOUND;
  for (;;) {
    if (wl_display_flush(display) >= 0) return true;
    if (errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{wl_display_get_fd(display), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
}

// An XKB state compiled from the keymap we gave the compositor, so the modifiers we
// report agree with the keys we pressed. Empty when the text does not compile.
class XkbState {
 public:
  explicit XkbState(std::string_view text) {
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context_ == nullptr) return;
    keymap_ = xkb_keymap_new_from_buffer(context_, text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                         XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap_ != nullptr) state_ = xkb_state_new(keymap_);
  }
  ~XkbState() {
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
  }
  XkbState(const XkbState&) = delete;
  XkbState& operator=(const XkbState&) = delete;
  xkb_state* get() const { return state_; }

 private:
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
};

// Rounded to the nearest whole step (halves away from zero), saturated to 32 bits; NaN is 0.
std::int32_t whole_steps(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(r);
}

void send(Parts& parts, xkb_state* xkb, std::uint32_t time, const Cmd& command) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Motion>) {
          zwlr_virtual_pointer_v1_motion(parts.pointer, time, wl_fixed_from_double(c.dx), wl_fixed_from_double(c.dy));
          zwlr_virtual_pointer_v1_frame(parts.pointer);
        } else if constexpr (std::is_same_v<T, cmd::Button>) {
          zwlr_virtual_pointer_v1_button(parts.pointer, time, c.code, c.pressed ? 1 : 0);
          zwlr_virtual_pointer_v1_frame(parts.pointer);
        } else if constexpr (std::is_same_v<T, cmd::Scroll>) {
          zwlr_virtual_pointer_v1_axis_source(parts.pointer, 0);
          for (const Axis& a : scroll_axes(c.dx, c.dy)) {
            zwlr_virtual_pointer_v1_axis_discrete(parts.pointer, time, a.axis, wl_fixed_from_double(a.value),
                                                  a.discrete);
          }
          zwlr_virtual_pointer_v1_frame(parts.pointer);
        } else {
          zwp_virtual_keyboard_v1_key(parts.keyboard, time, c.code, c.pressed ? 1 : 0);
          if (xkb != nullptr) {
            xkb_state_update_key(xkb, c.code + 8, c.pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
            zwp_virtual_keyboard_v1_modifiers(parts.keyboard, xkb_state_serialize_mods(xkb, XKB_STATE_MODS_DEPRESSED),
                                              xkb_state_serialize_mods(xkb, XKB_STATE_MODS_LATCHED),
                                              xkb_state_serialize_mods(xkb, XKB_STATE_MODS_LOCKED),
                                              xkb_state_serialize_layout(xkb, XKB_STATE_LAYOUT_EFFECTIVE));
          }
        }
      },
      command);
}

}  // namespace

Parts::Parts(Parts&& other) noexcept { *this = std::move(other); }

Parts& Parts::operator=(Parts&& other) noexcept {
  if (this != &other) {
    release();
    display = std::exchange(other.display, nullptr);
    queue = std::exchange(other.queue, nullptr);
    registry = std::exchange(other.registry, nullptr);
    seat = std::exchange(other.seat, nullptr);
    pointer_manager = std::exchange(other.pointer_manager, nullptr);
    keyboard_manager = std::exchange(other.keyboard_manager, nullptr);
    pointer = std::exchange(other.pointer, nullptr);
    keyboard = std::exchange(other.keyboard, nullptr);
  }
  return *this;
}

Parts::~Parts() { release(); }

void Parts::release() {
  // Local proxy releases only: nothing is sent (the loop sends the devices' destroy).
  for (void* proxy : {static_cast<void*>(std::exchange(pointer, nullptr)),
                      static_cast<void*>(std::exchange(keyboard, nullptr)),
                      static_cast<void*>(std::exchange(pointer_manager, nullptr)),
                      static_cast<void*>(std::exchange(keyboard_manager, nullptr)),
                      static_cast<void*>(std::exchange(seat, nullptr)),
                      static_cast<void*>(std::exchange(registry, nullptr))}) {
    if (proxy != nullptr) wl_proxy_destroy(static_cast<wl_proxy*>(proxy));
  }
  if (queue != nullptr) wl_event_queue_destroy(std::exchange(queue, nullptr));
  if (display != nullptr) wl_display_disconnect(std::exchange(display, nullptr));
}

std::vector<Axis> scroll_axes(double dx, double dy) {
  std::vector<Axis> out;
  // The protocol counts positive downward, ours upward.
  if (dy != 0) out.push_back(Axis{0, dy * -0.125, whole_steps(dy / -120.0)});
  if (dx != 0) out.push_back(Axis{1, dx * 0.125, whole_steps(dx / 120.0)});
  return out;
}

std::uint32_t stamp(Clock::duration since_start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::expected<Parts, std::string> setup(std::string_view keymap_text) {
  Parts parts;
  errno = 0;
  parts.display = wl_display_connect(nullptr);
  if (parts.display == nullptr) {
    return std::unexpected(fmt::format("no Wayland display: {}", errno_text(errno != 0 ? errno : ENOENT)));
  }
  parts.queue = wl_display_create_queue(parts.display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(parts.display));
  if (parts.queue == nullptr || wrapper == nullptr) {
    if (wrapper != nullptr) wl_proxy_wrapper_destroy(wrapper);
    return std::unexpected(fmt::format("registry: {}", errno_text(errno != 0 ? errno : ENOMEM)));
  }
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), parts.queue);
  parts.registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);

  Globals globals;
  wl_registry_add_listener(parts.registry, &REGISTRY_LISTENER, &globals);
  const int listed = wl_display_roundtrip_queue(parts.display, parts.queue);
  wl_registry_set_user_data(parts.registry, nullptr);
  if (listed < 0) return std::unexpected(fmt::format("registry: {}", display_error(parts.display)));

  if (globals.seat_name == 0 || globals.seat_version == 0) return std::unexpected(std::string("no wl_seat"));
  parts.seat = static_cast<wl_seat*>(
      wl_registry_bind(parts.registry, globals.seat_name, &wl_seat_interface, std::min(globals.seat_version, 7u)));
  if (globals.pointer_name == 0) return std::unexpected(std::string("compositor lacks zwlr_virtual_pointer_manager_v1"));
  parts.pointer_manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
      wl_registry_bind(parts.registry, globals.pointer_name, &zwlr_virtual_pointer_manager_v1_interface,
                       std::min(globals.pointer_version, 2u)));
  if (globals.keyboard_name == 0) return std::unexpected(std::string("compositor lacks zwp_virtual_keyboard_manager_v1"));
  parts.keyboard_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
      wl_registry_bind(parts.registry, globals.keyboard_name, &zwp_virtual_keyboard_manager_v1_interface, 1));

  parts.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(parts.pointer_manager, parts.seat);
  parts.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(parts.keyboard_manager, parts.seat);

  const int fd = ::memfd_create("quorbel-keymap", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("memfd_create failed"));
  // The compositor maps the file as a C string: the text and its terminating zero.
  std::string file(keymap_text);
  file.push_back('\0');
  if (!write_all(fd, file.data(), file.size())) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("keymap write: {}", errno_text(err)));
  }
  // The request carries a duplicate of the descriptor, so ours can go at once.
  zwp_virtual_keyboard_v1_keymap(parts.keyboard, KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(file.size()));
  ::close(fd);

  if (wl_display_roundtrip_queue(parts.display, parts.queue) < 0) {
    return std::unexpected(fmt::format("Wayland roundtrip: {}", display_error(parts.display)));
  }
  return parts;
}

void run(Parts& parts, CommandReceiver& commands, std::string_view keymap_text) {
  const auto start = Clock::now();
  const XkbState xkb(keymap_text);
  for (;;) {
    // The bound only keeps the wait finite; an idle emulator just waits again.
    auto got = commands.recv_until(Clock::now() + std::chrono::seconds(1));
    if (got.status == CommandReceiver::Status::Timeout) continue;
    if (got.status == CommandReceiver::Status::Disconnected) break;
    send(parts, xkb.get(), stamp(Clock::now() - start), *got.item);
    if (!flush(parts.display)) {
      logger()->warn("[INPUT] Wayland connection lost");
      break;
    }
    // Whatever the compositor sent is ignored; only what was already read is dispatched.
    (void)wl_display_dispatch_queue_pending(parts.display, parts.queue);
  }
  if (parts.pointer != nullptr) zwlr_virtual_pointer_v1_destroy(std::exchange(parts.pointer, nullptr));
  if (parts.keyboard != nullptr) zwp_virtual_keyboard_v1_destroy(std::exchange(parts.keyboard, nullptr));
  (void)wl_display_flush(parts.display);
}

std::expected<std::unique_ptr<WlrootsEmulator>, std::string> WlrootsEmulator::connect(
    const LookupSource& lookup, std::chrono::milliseconds setup_bound) {
  auto table = lookup();
  if (!table) return std::unexpected(std::string("no XKB keymap available"));
  std::string text = table->keymap_text();
  CommandReceiver receiver;
  std::optional<CommandSender> sender(receiver.sender());
  auto setup_result = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto outcome = setup_result->get_future();
  try {
    std::thread([text = std::move(text), setup_result, receiver = std::move(receiver)]() mutable {
      support::set_thread_name("input-wlroots");
      support::run_guarded(logger(), "[INPUT]", [&] {
        auto parts = setup(text);
        if (!parts) {
          setup_result->set_value(std::unexpected(parts.error()));
          return;
        }
        setup_result->set_value({});
        setup_result.reset();
        run(*parts, receiver, text);
      });
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  // On a failure our sender is dropped, which lets a set-up that finishes late end its
  // thread at once.
  if (auto result = await_setup(outcome, setup_bound, NO_ANSWER, THREAD_DIED); !result) {
    return std::unexpected(result.error());
  }
  return std::make_unique<WlrootsEmulator>(std::move(*sender), std::move(*table));
}

}  // namespace quorbel::input::emulation::wlroots
