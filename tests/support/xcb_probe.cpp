#include "support/xcb_probe.hpp"

#include <cstdlib>
#include <cstring>

namespace quorbel::testing {

std::expected<std::unique_ptr<XcbProbe>, std::string> XcbProbe::connect(const std::string& display) {
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(display.c_str(), &screen);
  if (conn == nullptr || xcb_connection_has_error(conn) != 0) {
    if (conn != nullptr) xcb_disconnect(conn);
    return std::unexpected("Cannot connect to X display " + display);
  }
  std::unique_ptr<XcbProbe> probe(new XcbProbe());
  probe->conn_ = conn;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  probe->root_ = it.data->root;
  return probe;
}

XcbProbe::~XcbProbe() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

xcb_atom_t XcbProbe::atom(const char* name) {
  auto cookie = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name);
  auto* reply = xcb_intern_atom_reply(conn_, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

std::string XcbProbe::property_text(xcb_window_t window, xcb_atom_t property) {
  auto cookie = xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  auto* reply = xcb_get_property_reply(conn_, cookie, nullptr);
  if (reply == nullptr) return {};
  std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return text;
}

std::string XcbProbe::title(xcb_window_t window) {
  std::string name = property_text(window, atom("_NET_WM_NAME"));
  if (name.empty()) name = property_text(window, XCB_ATOM_WM_NAME);
  return name;
}

std::vector<xcb_window_t> XcbProbe::toplevels(std::string_view wanted) {
  std::vector<xcb_window_t> found;
  auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
  if (tree == nullptr) return found;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const int count = xcb_query_tree_children_length(tree);
  for (int i = 0; i < count; ++i) {
    if (title(children[i]) == wanted) found.push_back(children[i]);
  }
  std::free(tree);
  return found;
}

std::optional<xcb_window_t> XcbProbe::toplevel(std::string_view wanted) {
  auto all = toplevels(wanted);
  if (all.empty()) return std::nullopt;
  return all.front();
}

bool XcbProbe::viewable(xcb_window_t window) {
  auto* attrs = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr);
  if (attrs == nullptr) return false;
  bool v = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attrs);
  return v;
}

std::optional<std::pair<int, int>> XcbProbe::size(xcb_window_t window) {
  auto* geo = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr);
  if (geo == nullptr) return std::nullopt;
  std::pair<int, int> wh{geo->width, geo->height};
  std::free(geo);
  return wh;
}

std::optional<SizeHints> XcbProbe::size_hints(xcb_window_t window) {
  // WM_NORMAL_HINTS: flags, x, y, width, height, min_width, min_height, ... (CARD32 each);
  // the minimum size is valid when flag PMinSize (1 << 4) is set.
  auto cookie = xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18);
  auto* reply = xcb_get_property_reply(conn_, cookie, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<SizeHints> hints;
  if (reply->format == 32 && xcb_get_property_value_length(reply) >= 7 * 4) {
    const auto* v = static_cast<const std::int32_t*>(xcb_get_property_value(reply));
    hints = SizeHints{(v[0] & (1 << 4)) != 0, v[5], v[6]};
  }
  std::free(reply);
  return hints;
}

std::optional<xcb_window_t> XcbProbe::focused_toplevel() {
  auto* focus = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
  if (focus == nullptr) return std::nullopt;
  xcb_window_t w = focus->focus;
  std::free(focus);
  if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root_) return std::nullopt;
  for (int depth = 0; depth < 64; ++depth) {
    auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
    if (tree == nullptr) return std::nullopt;
    xcb_window_t parent = tree->parent;
    std::free(tree);
    if (parent == root_) return w;
    if (parent == XCB_NONE) return std::nullopt;
    w = parent;
  }
  return std::nullopt;
}

void XcbProbe::send_delete(xcb_window_t window) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(conn_);
}

}  // namespace quorbel::testing
