#include "input/capture/x11.hpp"

#include <poll.h>
#include <xcb/xinput.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace quorbel::input::capture::x11 {
namespace {

const support::log::Logger& logger() {
  static const auto instance = support::log::get("quorbel_lib::input::capture::x11");
  return instance;
}

constexpr std::uint16_t ALL_MASTER_DEVICES = 1;
constexpr std::uint32_t RAW_EVENTS_MASK = 0x3e000;  // RawKeyPress .. RawMotion
constexpr int POLL_MS = 20;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the connection to the X server failed or broke";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension the request needs is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request longer than the server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "passing a file descriptor failed";
    default:
      return "connection error " + std::to_string(code);
  }
}

std::string x_error_text(const xcb_generic_error_t& error) {
  static constexpr std::array<const char*, 18> names = {
      "Success",     "BadRequest", "BadValue", "BadWindow",    "BadPixmap",   "BadAtom",
      "BadCursor",   "BadFont",    "BadMatch", "BadDrawable",  "BadAccess",   "BadAlloc",
      "BadColor",    "BadGC",      "BadIDChoice", "BadName", "BadLength", "BadImplementation"};
  std::string name = error.error_code < names.size() ? names[error.error_code]
                                                     : "error " + std::to_string(error.error_code);
  return name + " (request " + std::to_string(error.major_code) + "." + std::to_string(error.minor_code) + ")";
}

float to_float(const Fp3232& v) {
  return static_cast<float>(static_cast<double>(v.integral) + static_cast<double>(v.frac) / 4294967296.0);
}

void warp_to_centre(xcb_connection_t* c, const GrabTarget& target) {
  xcb_warp_pointer(c, XCB_NONE, target.root, 0, 0, 0, 0, static_cast<std::int16_t>(target.width / 2),
                   static_cast<std::int16_t>(target.height / 2));
  xcb_flush(c);
}

// What the capture thread owns.
struct Session {
  Connection connection;
  GrabTarget target;
  std::uint8_t xinput_opcode = 0;
  CaptureCallback callback;
  GrabFlag grab;
  std::shared_ptr<std::atomic<bool>> running;
};

template <typename RawEvent, typename MaskFn, typename MaskLenFn, typename AxesFn, typename AxesLenFn>
std::optional<CapturedEvent> decode_motion(const RawEvent* event, MaskFn mask, MaskLenFn mask_len, AxesFn axes,
                                           AxesLenFn axes_len) {
  std::span<const std::uint32_t> words(mask(event), static_cast<std::size_t>(mask_len(event)));
  const auto* raw = axes(event);
  const auto count = static_cast<std::size_t>(axes_len(event));
  std::array<Fp3232, 2> values{};
  std::size_t used = 0;
  for (std::size_t i = 0; i < count && i < values.size(); ++i) {
    values[i] = Fp3232{raw[i].integral, raw[i].frac};
    used = i + 1;
  }
  return raw_motion(words, std::span<const Fp3232>(values.data(), used));
}

void run(Session session) {
  xcb_connection_t* c = session.connection.get();
  const int fd = xcb_get_file_descriptor(c);
  bool held = false;
  // A grab was tried since the last release: a half-made grab (keyboard taken, pointer
  // refused) is released too.
  bool tried = false;
  const auto& deliver = session.callback;

  while (session.running->load()) {
    const bool want = session.grab->load();
    if (want && !held) {
      tried = true;
      if (set_grab(c, session.target, true)) {
        held = true;
        warp_to_centre(c, session.target);
      } else {
        logger()->debug("[INPUT] X11 grab failed; retrying");
      }
    } else if (!want && (held || tried)) {
      set_grab(c, session.target, false);
      held = false;
      tried = false;
    }

    bool moved = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
      if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
      if (ge->extension != session.xinput_opcode) continue;
      std::optional<CapturedEvent> made;
      switch (ge->event_type) {
        case XCB_INPUT_RAW_BUTTON_PRESS:
        case XCB_INPUT_RAW_BUTTON_RELEASE: {
          const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
          made = raw_button(raw->detail, ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS);
          break;
        }
        case XCB_INPUT_RAW_KEY_PRESS:
        case XCB_INPUT_RAW_KEY_RELEASE: {
          const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
          made = raw_key(raw->detail, ge->event_type == XCB_INPUT_RAW_KEY_PRESS);
          break;
        }
        case XCB_INPUT_RAW_MOTION: {
          const auto* raw = reinterpret_cast<const xcb_input_raw_motion_event_t*>(event);
          made = decode_motion(raw, xcb_input_raw_button_press_valuator_mask,
                               xcb_input_raw_button_press_valuator_mask_length, xcb_input_raw_button_press_axisvalues,
                               xcb_input_raw_button_press_axisvalues_length);
          if (made) moved = true;
          break;
        }
        default:
          break;
      }
      if (made) deliver(*made);
    }
    if (int err = xcb_connection_has_error(c)) {
      logger()->warn("[INPUT] X11 connection lost: {}", connection_error_text(err));
      return;
    }
    if (moved && held) warp_to_centre(c, session.target);

    pollfd pfd{fd, POLLIN, 0};
    (void)::poll(&pfd, 1, POLL_MS);
  }
  if (held || tried) set_grab(c, session.target, false);
}

}  // namespace

bool version_supported(std::uint32_t major, std::uint32_t minor) { return major > 2 || (major == 2 && minor >= 1); }

std::optional<CapturedEvent> raw_button(std::uint32_t detail, bool pressed) {
  switch (detail) {
    case 1:
      return CapturedEvent::button(272, pressed);
    case 2:
      return CapturedEvent::button(274, pressed);
    case 3:
      return CapturedEvent::button(273, pressed);
    case 8:
      return CapturedEvent::button(275, pressed);
    case 9:
      return CapturedEvent::button(276, pressed);
    case 4:
      return pressed ? std::optional(CapturedEvent::scroll(0, 120)) : std::nullopt;
    case 5:
      return pressed ? std::optional(CapturedEvent::scroll(0, -120)) : std::nullopt;
    case 6:
      return pressed ? std::optional(CapturedEvent::scroll(-120, 0)) : std::nullopt;
    case 7:
      return pressed ? std::optional(CapturedEvent::scroll(120, 0)) : std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<CapturedEvent> raw_key(std::uint32_t detail, bool pressed) {
  if (detail < 8 || detail - 8 > 0xffff) return std::nullopt;
  return CapturedEvent::key(static_cast<std::uint16_t>(detail - 8), pressed);
}

std::optional<CapturedEvent> raw_motion(std::span<const std::uint32_t> mask, std::span<const Fp3232> values) {
  float axis[2] = {0, 0};
  std::size_t next = 0;
  for (std::size_t bit = 0; bit < mask.size() * 32; ++bit) {
    if (!((mask[bit / 32] >> (bit % 32)) & 1)) continue;
    if (bit > 1 || next >= values.size()) break;
    axis[bit] = to_float(values[next++]);
  }
  if (axis[0] == 0 && axis[1] == 0) return std::nullopt;
  return CapturedEvent::motion(axis[0], axis[1]);
}

bool set_grab(xcb_connection_t* c, const GrabTarget& target, bool grab) {
  if (!grab) {
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_unmap_window(c, target.window);
    xcb_flush(c);
    return true;
  }
  // Mapped before the grab: only a viewable window can be grabbed on.
  xcb_map_window(c, target.window);
  bool keyboard = false;
  bool pointer = false;
  auto kb_cookie = xcb_grab_keyboard(c, 0, target.window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  if (auto* reply = xcb_grab_keyboard_reply(c, kb_cookie, nullptr)) {
    keyboard = reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
  }
  auto ptr_cookie = xcb_grab_pointer(
      c, 0, target.window, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, target.window, XCB_NONE, XCB_CURRENT_TIME);
  if (auto* reply = xcb_grab_pointer_reply(c, ptr_cookie, nullptr)) {
    pointer = reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
  }
  xcb_flush(c);
  return keyboard && pointer;
}

std::expected<std::unique_ptr<X11Capture>, std::string> X11Capture::start(CaptureCallback callback, GrabFlag grab,
                                                                         std::optional<std::string> display) {
  int screen_number = 0;
  Connection connection(xcb_connect(display ? display->c_str() : nullptr, &screen_number));
  xcb_connection_t* c = connection.get();
  if (int err = xcb_connection_has_error(c)) {
    return std::unexpected("can't open display: " + connection_error_text(err));
  }

  // Asking an absent extension for anything only breaks the connection, so its presence
  // is checked first.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (int err = xcb_connection_has_error(c)) return std::unexpected(connection_error_text(err));
  if (ext == nullptr || !ext->present) return std::unexpected(std::string("XInput2 missing: no XInputExtension"));

  xcb_generic_error_t* error = nullptr;
  auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), &error);
  if (error != nullptr) {
    std::string text = "XInput2 missing: " + x_error_text(*error);
    std::free(error);
    return std::unexpected(text);
  }
  if (version == nullptr) return std::unexpected(connection_error_text(xcb_connection_has_error(c)));
  const bool supported = version_supported(version->major_version, version->minor_version);
  std::free(version);
  if (!supported) return std::unexpected(std::string("XInput 2.1+ is required"));

  const xcb_setup_t* setup = xcb_get_setup(c);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0 || screens.data == nullptr) return std::unexpected(connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
  const xcb_screen_t* screen = screens.data;
  GrabTarget target{screen->root, xcb_generate_id(c), screen->width_in_pixels, screen->height_in_pixels};

  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } select{{ALL_MASTER_DEVICES, 1}, RAW_EVENTS_MASK};
  if (auto* err = xcb_request_check(c, xcb_input_xi_select_events_checked(c, target.root, 1, &select.head))) {
    std::string text = "XISelectEvents: " + x_error_text(*err);
    std::free(err);
    return std::unexpected(text);
  }
  if (int err = xcb_connection_has_error(c)) return std::unexpected(connection_error_text(err));

  const std::uint32_t override_redirect = 1;
  xcb_create_window(c, 0, target.window, target.root, 0, 0, target.width, target.height, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
  xcb_flush(c);

  std::unique_ptr<X11Capture> capture(new X11Capture());
  auto session = std::make_shared<Session>(
      Session{std::move(connection), target, ext->major_opcode, std::move(callback), std::move(grab), capture->running_});
  try {
    capture->thread_ = support::spawn("input-capture-x11", logger(), "[INPUT]", [session] {
      run(std::move(*session));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.code().message()));
  }
  return capture;
}

X11Capture::~X11Capture() { stop(); }

CaptureFactory starter(std::optional<std::string> display) {
  return [display](CaptureCallback callback, GrabFlag grab) -> StartResult {
    return X11Capture::start(std::move(callback), std::move(grab), display);
  };
}

void X11Capture::stop() {
  running_->exchange(false);
  std::thread thread = std::move(thread_);
  if (thread.joinable()) thread.join();
}

}  // namespace quorbel::input::capture::x11
