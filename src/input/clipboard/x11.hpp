#pragma once
// The clipboard on an X11 display (xcb): the CLIPBOARD selection read with a bounded wait
// at every step and one bound for the whole read, given up at once when the worker is
// asked to stop; owned from a thread of this access's own; and the XFixes watch that
// counts selection-owner changes.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "input/clipboard/desktop.hpp"
#include "input/clipboard/system.hpp"

struct xcb_connection_t;

namespace quorbel::input::clipboard {

// Longest wait for one step of a read (the owner's answer, each INCR piece).
inline constexpr int X11_STEP_TIMEOUT_MS = 2000;
// Longest time one read (text, image or file list: the owner's targets, the conversion and
// all its INCR pieces) may take, however quickly the owner answers each step: an owner
// that trickles its pieces cannot keep the worker.
inline constexpr int X11_READ_TIMEOUT_MS = 5000;
// Most bytes one read takes from another program.
inline constexpr std::size_t X11_READ_LIMIT = 64u << 20;

// Opens the display named by DISPLAY for reading and owning the clipboard.
std::expected<std::unique_ptr<SystemClipboard>, std::string> open_x11_clipboard(const EnvLookup& env);

// Counts XFixes selection-notify events of CLIPBOARD (owner set, owner window destroyed,
// owner client closed) on a connection of its own; never waits for events.
class SelectionWatch final : public ChangeWatch {
 public:
  static std::expected<std::unique_ptr<SelectionWatch>, std::string> create(const EnvLookup& env);
  ~SelectionWatch() override;
  std::optional<std::uint64_t> token() override;

 private:
  SelectionWatch() = default;
  xcb_connection_t* connection_ = nullptr;
  std::uint8_t first_event_ = 0;
  std::uint64_t changes_ = 0;
};

}  // namespace quorbel::input::clipboard
