#include "input/emulation/x11.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace quorbel::input::emulation {

namespace {

// X event types of the FakeInput request.
constexpr std::uint8_t KEY_PRESS = 2;
constexpr std::uint8_t KEY_RELEASE = 3;
constexpr std::uint8_t BUTTON_PRESS = 4;
constexpr std::uint8_t BUTTON_RELEASE = 5;
constexpr std::uint8_t MOTION_NOTIFY = 6;
constexpr std::uint8_t RELATIVE = 1;

constexpr std::uint8_t WHEEL_UP = 4;
constexpr std::uint8_t WHEEL_DOWN = 5;
constexpr std::uint8_t WHEEL_LEFT = 6;
constexpr std::uint8_t WHEEL_RIGHT = 7;

std::optional<std::uint8_t> x_button(std::uint16_t code) {
  switch (code) {
    case 272: return 1;
    case 273: return 3;
    case 274: return 2;
    case 275: return 8;
    case 276: return 9;
    case 277: return 9;
    case 278: return 8;
    default: return std::nullopt;
  }
}

std::int16_t clamp16(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
}

std::string x_error_text(const xcb_generic_error_t& error) {
  return fmt::format("X error {} (request {}.{})", error.error_code, error.major_code, error.minor_code);
}

}  // namespace

std::string xcb_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection to the X server broke";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension the request needs is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request longer than the server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "passing a file descriptor failed";
    default: return fmt::format("X connection error {}", code);
  }
}

std::expected<std::unique_ptr<XTestEmulator>, std::string> XTestEmulator::connect(std::optional<std::string> display,
                                                                                  const LookupSource& lookup) {
  xcb_connection_t* connection = xcb_connect(display ? display->c_str() : nullptr, nullptr);
  if (int err = xcb_connection_has_error(connection); err != 0) {
    xcb_disconnect(connection);
    return std::unexpected(fmt::format("can't open display: {}", xcb_error_text(err)));
  }
  auto fail = [&](std::string why) -> std::expected<std::unique_ptr<XTestEmulator>, std::string> {
    xcb_disconnect(connection);
    return std::unexpected(std::move(why));
  };
  // xcb shuts the whole connection down on a request of an extension the server lacks,
  // so its presence is asked first.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection, &xcb_test_id);
  if (int err = xcb_connection_has_error(connection); err != 0) return fail(xcb_error_text(err));
  if (ext == nullptr || !ext->present) return fail("XTest missing: the X server has no XTEST extension");
  xcb_generic_error_t* error = nullptr;
  xcb_test_get_version_reply_t* version =
      xcb_test_get_version_reply(connection, xcb_test_get_version(connection, 2, 2), &error);
  if (version == nullptr) {
    if (error != nullptr) {
      std::string why = fmt::format("XTest missing: {}", x_error_text(*error));
      std::free(error);
      return fail(std::move(why));
    }
    return fail(xcb_error_text(xcb_connection_has_error(connection)));
  }
  std::free(version);
  return std::unique_ptr<XTestEmulator>(new XTestEmulator(connection, lookup ? lookup() : std::nullopt));
}

XTestEmulator::~XTestEmulator() {
  if (connection_ == nullptr) return;
  // A round trip before hanging up: closing with events still unread here makes the
  // server's read fail, the requests it had not read yet are lost, and a key released
  // just before would stay down.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  xcb_disconnect(connection_);
}

Status XTestEmulator::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, XCB_NONE, x, y, 0);
  if (int err = xcb_connection_has_error(connection_); err != 0) {
    return std::unexpected(fmt::format("XTest: {}", xcb_error_text(err)));
  }
  return {};
}

Status XTestEmulator::flush() {
  if (xcb_flush(connection_) <= 0) {
    return std::unexpected(fmt::format("X11 flush: {}", xcb_error_text(xcb_connection_has_error(connection_))));
  }
  // Nothing here reads events; errors of fake requests would otherwise pile up.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
  return {};
}

Status XTestEmulator::key(std::uint16_t code, bool pressed) {
  if (code > 247) return {};
  if (auto r = fake(pressed ? KEY_PRESS : KEY_RELEASE, static_cast<std::uint8_t>(code + 8), 0, 0); !r) return r;
  return flush();
}

Status XTestEmulator::button(std::uint16_t code, bool pressed) {
  auto b = x_button(code);
  if (!b) return {};
  if (auto r = fake(pressed ? BUTTON_PRESS : BUTTON_RELEASE, *b, 0, 0); !r) return r;
  return flush();
}

Status XTestEmulator::motion(float dx, float dy) {
  const Whole x = take_whole(motion_rest_x_, dx);
  const Whole y = take_whole(motion_rest_y_, dy);
  motion_rest_x_ = x.rest;
  motion_rest_y_ = y.rest;
  if (x.count == 0 && y.count == 0) return {};
  if (auto r = fake(MOTION_NOTIFY, RELATIVE, clamp16(x.count), clamp16(y.count)); !r) return r;
  return flush();
}

Status XTestEmulator::clicks(std::uint8_t button, int count) {
  for (int i = 0; i < count; ++i) {
    if (auto r = fake(BUTTON_PRESS, button, 0, 0); !r) return r;
    if (auto r = fake(BUTTON_RELEASE, button, 0, 0); !r) return r;
  }
  return {};
}

Status XTestEmulator::scroll(float dx, float dy) {
  const Notches x = take_notches(scroll_rest_x_, dx);
  const Notches y = take_notches(scroll_rest_y_, dy);
  scroll_rest_x_ = x.rest;
  scroll_rest_y_ = y.rest;
  // Capped: one call never sends more than a few hundred requests.
  auto capped = [](std::int32_t n) { return static_cast<int>(std::min<std::int64_t>(std::abs(std::int64_t{n}),
                                                                                    MAX_SCROLL_CLICKS)); };
  if (y.count != 0) {
    if (auto r = clicks(y.count > 0 ? WHEEL_UP : WHEEL_DOWN, capped(y.count)); !r) return r;
  }
  if (x.count != 0) {
    if (auto r = clicks(x.count > 0 ? WHEEL_RIGHT : WHEEL_LEFT, capped(x.count)); !r) return r;
  }
  return flush();
}

Status XTestEmulator::text(std::string_view text) {
  return keymap::type_text(lookup_, text, [this](std::uint16_t code, bool pressed) { return key(code, pressed); });
}

}  // namespace quorbel::input::emulation
