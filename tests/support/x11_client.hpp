#pragma once
// Another X client for tests of X11 capture, on a connection of its own: it types, clicks
// and moves through XTest, and it can own a focused window that counts the key presses it
// receives, and grab the keyboard or the pointer, as other programs on a desktop do.
//
//   auto client = X11Client::connect(xvfb.display());
//   client->key(38, true); client->key(38, false); client->sync();
//   auto window = client->focused_window();   ... client->key_presses(window)

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quorbel::testing {

class X11Client {
 public:
  static std::expected<std::unique_ptr<X11Client>, std::string> connect(const std::string& display);
  ~X11Client();
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  // XTest input; each is flushed at once.
  void key(std::uint8_t keycode, bool pressed);
  void button(std::uint8_t button, bool pressed);
  void move_by(std::int16_t dx, std::int16_t dy);
  void move_to(std::int16_t x, std::int16_t y);
  // A round trip: everything sent before has been handled by the server.
  void sync();

  std::pair<std::int16_t, std::int16_t> pointer();
  std::pair<std::uint16_t, std::uint16_t> screen_size() const;

  // A mapped window covering the screen with the input focus, selecting key presses.
  xcb_window_t focused_window();
  // Key presses the window got so far (after a round trip).
  int key_presses();

  // Grabs of this client on its window (true on success) and their release.
  bool grab_keyboard();
  bool grab_pointer();
  void ungrab();
  // A grab attempt that is released again at once: false while another client holds it.
  bool keyboard_grabbable();

  // Pointer acceleration off, so that relative motion arrives as sent.
  void no_acceleration();

 private:
  X11Client() = default;
  void drain();
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  int key_presses_ = 0;
};

}  // namespace quorbel::testing
