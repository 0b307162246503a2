#pragma once
// Looks at an X server the way a window manager would: top-level windows by title, their
// map state, size and size hints, where the input focus is, and a WM_DELETE_WINDOW as a
// window manager sends it when the user clicks a window's close button.

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::testing {

struct SizeHints {
  bool has_min = false;
  std::int32_t min_width = 0;
  std::int32_t min_height = 0;
};

class XcbProbe {
 public:
  // Connects to a display (":N"); the error when it cannot.
  static std::expected<std::unique_ptr<XcbProbe>, std::string> connect(const std::string& display);
  ~XcbProbe();
  XcbProbe(const XcbProbe&) = delete;
  XcbProbe& operator=(const XcbProbe&) = delete;

  // Top-level windows (children of the root) whose _NET_WM_NAME, else WM_NAME, is exactly
  // the title, in stacking order.
  std::vector<xcb_window_t> toplevels(std::string_view title);
  // The first such window, none when there is none.
  std::optional<xcb_window_t> toplevel(std::string_view title);
  // The window's title as _NET_WM_NAME or WM_NAME.
  std::string title(xcb_window_t window);
  // True when the window is mapped and viewable.
  bool viewable(xcb_window_t window);
  // The window's size.
  std::optional<std::pair<int, int>> size(xcb_window_t window);
  // WM_NORMAL_HINTS.
  std::optional<SizeHints> size_hints(xcb_window_t window);
  // The top-level window that holds the input focus (the focus window walked up to the
  // root's child), none when the focus is the root or nothing.
  std::optional<xcb_window_t> focused_toplevel();
  // Sends WM_PROTOCOLS / WM_DELETE_WINDOW to the window, as a window manager does.
  void send_delete(xcb_window_t window);

 private:
  XcbProbe() = default;
  xcb_atom_t atom(const char* name);
  std::string property_text(xcb_window_t window, xcb_atom_t property);
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace quorbel::testing
