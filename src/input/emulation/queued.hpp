#pragma once
// The commands of an emulator whose operations only queue work for a thread of its own
// (the Wayland virtual devices, the EI session), and that emulator's common half: each
// operation turns into one queued command, and typing into queued keys.

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "input/emulation/emulation.hpp"
#include "input/common/keymap.hpp"

namespace quorbel::input::emulation {

namespace cmd {
struct Motion {
  float dx, dy;
};
struct Button {
  std::uint32_t code;  // Linux button code
  bool pressed;
};
// 1/120 of a notch; dy positive up, dx positive right.
struct Scroll {
  float dx, dy;
};
struct Key {
  std::uint32_t code;  // Linux key code
  bool pressed;
};
}  // namespace cmd
using Cmd = std::variant<cmd::Motion, cmd::Button, cmd::Scroll, cmd::Key>;

// Sender is anything with `bool send(Cmd) const` that says false once the thread no longer
// takes commands; the operations then fail with `closed`. Success only means queued.
template <typename Sender>
class QueuedEmulator : public Emulator {
 public:
  Status motion(float dx, float dy) override { return queue(cmd::Motion{dx, dy}); }
  Status button(std::uint16_t code, bool pressed) override { return queue(cmd::Button{code, pressed}); }
  Status scroll(float dx, float dy) override { return queue(cmd::Scroll{dx, dy}); }
  Status key(std::uint16_t code, bool pressed) override { return queue(cmd::Key{code, pressed}); }
  Status text(std::string_view text) override {
    return keymap::type_text(lookup_, text, [this](std::uint16_t code, bool pressed) { return key(code, pressed); });
  }

 protected:
  QueuedEmulator(Sender sender, std::optional<keymap::KeyLookup> lookup, std::string_view closed)
      : sender_(std::move(sender)), lookup_(std::move(lookup)), closed_(closed) {}

 private:
  Status queue(Cmd command) {
    if (!sender_.send(std::move(command))) return std::unexpected(std::string(closed_));
    return {};
  }

  Sender sender_;
  std::optional<keymap::KeyLookup> lookup_;
  std::string_view closed_;
};

// The outcome of a set-up thread, waited for at most `bound`: `no_answer` when it does not
// come in time, `died` when the thread ended without reporting one.
inline std::expected<void, std::string> await_setup(std::future<std::expected<void, std::string>>& outcome,
                                                    std::chrono::milliseconds bound, std::string_view no_answer,
                                                    std::string_view died) {
  if (outcome.wait_for(bound) != std::future_status::ready) return std::unexpected(std::string(no_answer));
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(died));
  }
}

}  // namespace quorbel::input::emulation
