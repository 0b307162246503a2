#include "support/x11_client.hpp"

#include <xcb/xtest.h>

#include <cstdlib>

namespace quorbel::testing {

std::expected<std::unique_ptr<X11Client>, std::string> X11Client::connect(const std::string& display) {
  std::unique_ptr<X11Client> client(new X11Client());
  int screen = 0;
  client->c_ = xcb_connect(display.c_str(), &screen);
  if (int err = xcb_connection_has_error(client->c_)) {
    return std::unexpected("cannot connect to " + display + " (xcb error " + std::to_string(err) + ")");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(client->c_));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  client->screen_ = it.data;
  const auto* ext = xcb_get_extension_data(client->c_, &xcb_test_id);
  if (ext == nullptr || !ext->present) return std::unexpected(std::string("the server has no XTEST"));
  return client;
}

X11Client::~X11Client() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

void X11Client::key(std::uint8_t keycode, bool pressed) {
  xcb_test_fake_input(c_, pressed ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c_);
}

void X11Client::button(std::uint8_t button, bool pressed) {
  xcb_test_fake_input(c_, pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                      0);
  xcb_flush(c_);
}

void X11Client::move_by(std::int16_t dx, std::int16_t dy) {
  // detail 1: relative motion.
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, dx, dy, 0);
  xcb_flush(c_);
}

void X11Client::move_to(std::int16_t x, std::int16_t y) {
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
  xcb_flush(c_);
}

void X11Client::sync() {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::pair<std::int16_t, std::int16_t> X11Client::pointer() {
  auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
  if (reply == nullptr) return {-1, -1};
  std::pair<std::int16_t, std::int16_t> at{reply->root_x, reply->root_y};
  std::free(reply);
  return at;
}

std::pair<std::uint16_t, std::uint16_t> X11Client::screen_size() const {
  return {screen_->width_in_pixels, screen_->height_in_pixels};
}

xcb_window_t X11Client::focused_window() {
  if (window_ == 0) {
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c_, window_);
    sync();
  }
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  sync();
  return window_;
}

void X11Client::drain() {
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    if ((e->response_type & 0x7f) == XCB_KEY_PRESS) ++key_presses_;
    std::free(e);
  }
}

int X11Client::key_presses() {
  sync();
  drain();
  return key_presses_;
}

bool X11Client::grab_keyboard() {
  auto* reply = xcb_grab_keyboard_reply(
      c_, xcb_grab_keyboard(c_, 1, window_ ? window_ : screen_->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                            XCB_GRAB_MODE_ASYNC),
      nullptr);
  const bool ok = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  return ok;
}

bool X11Client::grab_pointer() {
  auto* reply = xcb_grab_pointer_reply(
      c_, xcb_grab_pointer(c_, 1, window_ ? window_ : screen_->root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                           XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  const bool ok = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  return ok;
}

void X11Client::ungrab() {
  xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
  xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
  sync();
}

bool X11Client::keyboard_grabbable() {
  if (!grab_keyboard()) return false;
  xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
  sync();
  return true;
}

void X11Client::no_acceleration() {
  xcb_change_pointer_control(c_, 1, 1, 0, 1, 1);
  sync();
}

}  // namespace quorbel::testing
