#pragma once
// Injection on an X11 desktop through the XTEST extension: an X connection of our own
// whose fake key, button and motion events the server treats as the core keyboard's and
// pointer's.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "input/emulation/emulation.hpp"
#include "input/common/keymap.hpp"

struct xcb_connection_t;

namespace quorbel::input::emulation {

// Clicks one scroll call sends at most per axis; the rest of an absurd amount is dropped
// so the injecting thread never spends long in one call.
inline constexpr int MAX_SCROLL_CLICKS = 100;

class XTestEmulator final : public Emulator {
 public:
  // Connects to display (DISPLAY when nothing is given) and asks for XTEST 2.2. Failures:
  // "can't open display: {}", the connection's error text, or "XTest missing: {}".
  static std::expected<std::unique_ptr<XTestEmulator>, std::string> connect(
      std::optional<std::string> display = std::nullopt, const LookupSource& lookup = detected_lookup());
  // Closes the connection.
  ~XTestEmulator() override;
  XTestEmulator(const XTestEmulator&) = delete;
  XTestEmulator& operator=(const XTestEmulator&) = delete;

  std::string_view name() const override { return "XTest"; }
  // Relative motion in whole pixels, each axis clamped to 16 bits; fractions kept.
  Status motion(float dx, float dy) override;
  // 272-278 as X buttons 1, 3, 2, 8, 9, 9, 8; others succeed without sending.
  Status button(std::uint16_t code, bool pressed) override;
  // Whole notches of the running sum as clicks: vertical first (4 up, 5 down), then
  // horizontal (7 right, 6 left), at most MAX_SCROLL_CLICKS per axis.
  Status scroll(float dx, float dy) override;
  // Codes 0 to 247 as X keycode code + 8; others succeed without sending.
  Status key(std::uint16_t code, bool pressed) override;
  Status text(std::string_view text) override;

  // One FakeInput request (time CurrentTime, root None, device 0); its reply or error is
  // never waited for. "XTest: {}" when the connection is broken.
  Status fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y);
  // Sends what is buffered and throws away whatever the server sent back (the errors a
  // fake request may cause). "X11 flush: {}" when the connection is broken.
  Status flush();

 private:
  XTestEmulator(xcb_connection_t* connection, std::optional<keymap::KeyLookup> lookup)
      : connection_(connection), lookup_(std::move(lookup)) {}
  Status clicks(std::uint8_t button, int count);

  xcb_connection_t* connection_ = nullptr;
  std::optional<keymap::KeyLookup> lookup_;
  float scroll_rest_x_ = 0, scroll_rest_y_ = 0;
  float motion_rest_x_ = 0, motion_rest_y_ = 0;
};

// A text for an xcb connection error code.
std::string xcb_error_text(int code);

}  // namespace quorbel::input::emulation
