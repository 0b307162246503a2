#include "input/capture/x11.hpp"

#include <poll.h>
#include <xcb/xinput.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace quorbel::input::capture::x11 {
namespace {

const support::log::Logger& logger() {
  static const auto instance = support::log::get("quorbel_lib::input::capture::x11");
  return instance;
}

constexpr std::uint16_t ALL_DEVICES = 0;
constexpr std::uint16_t ALL_MASTER_DEVICES = 1;
constexpr std::uint32_t RAW_EVENTS_MASK = 0x3e000;  // RawKeyPress .. RawMotion
// Devices coming and going, or changing their axes: what is known of them is asked again.
constexpr std::uint32_t DEVICE_EVENTS_MASK = XCB_INPUT_XI_EVENT_MASK_HIERARCHY | XCB_INPUT_XI_EVENT_MASK_DEVICE_CHANGED;
// An XTest pointer's own motion event, selected for that device alone.
constexpr std::uint32_t XTEST_MOTION_MASK = XCB_INPUT_XI_EVENT_MASK_MOTION;
// Positions closer than this are the same position (XTest moves are whole pixels).
constexpr double SAME_POSITION = 0.5;
constexpr int POLL_MS = 20;
// How long a raw XTest move waits for its device's motion event that a read cut off, at
// most so many times a pass.
constexpr int PARTNER_WAIT_MS = 5;
constexpr int PARTNER_WAITS = 3;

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

void warp_to_centre(xcb_connection_t* c, const GrabTarget& target) {
  xcb_warp_pointer(c, XCB_NONE, target.root, 0, 0, 0, 0, static_cast<std::int16_t>(target.width / 2),
                   static_cast<std::int16_t>(target.height / 2));
  xcb_flush(c);
}

// One source device (a slave pointer) as XIQueryDevice describes its first two axes.
struct SourceDevice {
  std::array<bool, 2> absolute{};
  std::array<double, 2> scale{1.0, 1.0};
  // The XTest pointer reports Relative axes, yet an absolute fake move gives the new
  // position: each of its moves is told apart by the device's own motion event.
  bool xtest = false;
  bool xtest_absolute = false;  // how its last move that could be told apart reported
  AxisTrack track;
};

// A raw motion of an XTest pointer waiting for that device's motion event, which follows
// it and carries the new position: equal to the raw values only for an absolute move.
struct PendingXTest {
  std::uint16_t source = 0;
  Axes axes;
};

// What the capture thread owns.
struct Session {
  Connection connection;
  GrabTarget target;
  std::uint8_t xinput_opcode = 0;
  CaptureCallback callback;
  GrabFlag grab;
  std::shared_ptr<std::atomic<bool>> running;
  std::map<std::uint16_t, SourceDevice> devices;
  std::set<std::uint16_t> xtest_selected;
  std::optional<PendingXTest> pending;
};

// The axes of an XInput2 event with a valuator mask (raw and device events alike).
template <typename Event, typename MaskFn, typename MaskLenFn, typename AxesFn, typename AxesLenFn>
Axes decode_axes(const Event* event, MaskFn mask, MaskLenFn mask_len, AxesFn axes, AxesLenFn axes_len) {
  std::span<const std::uint32_t> words(mask(event), static_cast<std::size_t>(mask_len(event)));
  const auto* raw = axes(event);
  const auto count = static_cast<std::size_t>(axes_len(event));
  std::array<Fp3232, 2> values{};
  std::size_t used = 0;
  for (std::size_t i = 0; i < count && i < values.size(); ++i) {
    values[i] = Fp3232{raw[i].integral, raw[i].frac};
    used = i + 1;
  }
  return raw_axes(words, std::span<const Fp3232>(values.data(), used));
}

double fp_value(const xcb_input_fp3232_t& v) {
  return static_cast<double>(v.integral) + static_cast<double>(v.frac) / 4294967296.0;
}

SourceDevice describe_device(const xcb_input_xi_device_info_t* info, const GrabTarget& target) {
  SourceDevice out;
  const std::string_view name(xcb_input_xi_device_info_name(info),
                              static_cast<std::size_t>(xcb_input_xi_device_info_name_length(info)));
  out.xtest = name.ends_with(" XTEST pointer");
  for (auto it = xcb_input_xi_device_info_classes_iterator(info); it.rem > 0; xcb_input_device_class_next(&it)) {
    if (it.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) continue;
    const auto* valuator = reinterpret_cast<const xcb_input_valuator_class_t*>(it.data);
    if (valuator->number > 1) continue;
    const std::size_t axis = valuator->number;
    out.absolute[axis] = valuator->mode == XCB_INPUT_VALUATOR_MODE_ABSOLUTE;
    // The server spreads an absolute axis's range over the screen.
    const double range = fp_value(valuator->max) - fp_value(valuator->min);
    const double pixels = axis == 0 ? target.width : target.height;
    if (out.absolute[axis] && range > 0 && pixels > 0) out.scale[axis] = pixels / range;
  }
  return out;
}

// The slave pointers among device (or all devices), by id; empty when the query fails.
std::map<std::uint16_t, SourceDevice> query_devices(xcb_connection_t* c, std::uint16_t device,
                                                    const GrabTarget& target) {
  std::map<std::uint16_t, SourceDevice> out;
  auto* reply = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, device), nullptr);
  if (reply == nullptr) return out;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
    if (it.data->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && it.data->type != XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE) {
      continue;
    }
    out[it.data->deviceid] = describe_device(it.data, target);
  }
  std::free(reply);
  return out;
}

// Hierarchy and device changes from every device, motion events from the XTest pointers
// alone (the masks of pointers no longer there are cleared). Failures are ignored: the
// raw events are selected apart, and without these moves count as relative. The server
// has taken the selection when this returns: another client's moves sent after it, as
// soon as start() has returned, may otherwise be handled first and reach us without the
// motion events that tell an absolute XTest move from a relative one.
void select_device_events(Session& session) {
  xcb_connection_t* c = session.connection.get();
  std::set<std::uint16_t> xtest;
  for (const auto& [id, device] : session.devices) {
    if (device.xtest) xtest.insert(id);
  }
  struct Entry {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  };
  std::vector<Entry> entries{{{ALL_DEVICES, 1}, DEVICE_EVENTS_MASK}};
  for (auto id : session.xtest_selected) {
    if (!xtest.contains(id)) entries.push_back({{id, 1}, 0});
  }
  for (auto id : xtest) entries.push_back({{id, 1}, XTEST_MOTION_MASK});
  static_assert(sizeof(Entry) == sizeof(xcb_input_event_mask_t) + sizeof(std::uint32_t));
  std::free(xcb_request_check(c, xcb_input_xi_select_events_checked(c, session.target.root,
                                                                     static_cast<std::uint16_t>(entries.size()),
                                                                     &entries[0].head)));
  session.xtest_selected = std::move(xtest);
}

void refresh_devices(Session& session) {
  session.devices = query_devices(session.connection.get(), ALL_DEVICES, session.target);
  select_device_events(session);
}

SourceDevice& source_device(Session& session, std::uint16_t id) {
  auto found = session.devices.find(id);
  if (found != session.devices.end()) return found->second;
  // A device not seen yet (its hierarchy event may still be on its way).
  auto queried = query_devices(session.connection.get(), id, session.target);
  auto entry = queried.find(id);
  return session.devices[id] = entry != queried.end() ? entry->second : SourceDevice{};
}

// The waiting XTest move as absolute or relative, as told or as its device's last one.
std::optional<CapturedEvent> resolve_pending(Session& session, std::optional<bool> absolute) {
  if (!session.pending) return std::nullopt;
  PendingXTest pending = *session.pending;
  session.pending.reset();
  SourceDevice& device = source_device(session, pending.source);
  if (absolute) device.xtest_absolute = *absolute;
  const bool abs = device.xtest_absolute;
  return source_motion(device.track, pending.axes, {abs, abs});
}

// Whether an XTest pointer's motion event put it where the raw values said.
bool same_position(const Axes& now, const Axes& raw) {
  bool any = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!raw[i]) continue;
    if (!now[i] || std::fabs(*now[i] - *raw[i]) >= SAME_POSITION) return false;
    any = true;
  }
  return any;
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
    auto emit = [&](const std::optional<CapturedEvent>& made) {
      if (!made) return;
      if (std::holds_alternative<CapturedEvent::Motion>(made->value)) moved = true;
      deliver(*made);
    };
    // The XTest pointer's motion event is sent together with its raw event, but a read
    // may cut between the two: a waiting move gets a moment for its partner to come.
    for (int waits = 0;; ++waits) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (ge->extension != session.xinput_opcode) continue;
        std::optional<CapturedEvent> made;
        switch (ge->event_type) {
          case XCB_INPUT_RAW_BUTTON_PRESS:
          case XCB_INPUT_RAW_BUTTON_RELEASE: {
            // A waiting move goes out first, whatever it turns out to be: order is kept.
            emit(resolve_pending(session, std::nullopt));
            const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
            made = raw_button(raw->detail, ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS);
            break;
          }
          case XCB_INPUT_RAW_KEY_PRESS:
          case XCB_INPUT_RAW_KEY_RELEASE: {
            emit(resolve_pending(session, std::nullopt));
            const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
            made = raw_key(raw->detail, ge->event_type == XCB_INPUT_RAW_KEY_PRESS);
            break;
          }
          case XCB_INPUT_RAW_MOTION: {
            emit(resolve_pending(session, std::nullopt));
            const auto* raw = reinterpret_cast<const xcb_input_raw_motion_event_t*>(event);
            const Axes axes = decode_axes(raw, xcb_input_raw_button_press_valuator_mask,
                                          xcb_input_raw_button_press_valuator_mask_length,
                                          xcb_input_raw_button_press_axisvalues,
                                          xcb_input_raw_button_press_axisvalues_length);
            SourceDevice& device = source_device(session, raw->sourceid);
            if (device.xtest) {
              session.pending = PendingXTest{raw->sourceid, axes};
            } else {
              made = source_motion(device.track, axes, device.absolute, device.scale);
            }
            break;
          }
          case XCB_INPUT_MOTION: {
            const auto* motion = reinterpret_cast<const xcb_input_motion_event_t*>(event);
            if (!session.pending || session.pending->source != motion->deviceid) break;
            const Axes now = decode_axes(motion, xcb_input_button_press_valuator_mask,
                                         xcb_input_button_press_valuator_mask_length, xcb_input_button_press_axisvalues,
                                         xcb_input_button_press_axisvalues_length);
            made = resolve_pending(session, same_position(now, session.pending->axes));
            break;
          }
          case XCB_INPUT_HIERARCHY:
            emit(resolve_pending(session, std::nullopt));
            refresh_devices(session);
            break;
          case XCB_INPUT_DEVICE_CHANGED: {
            const auto* changed = reinterpret_cast<const xcb_input_device_changed_event_t*>(event);
            if (!session.pending || session.pending->source != changed->deviceid) {
              session.devices.erase(changed->deviceid);
            }
            break;
          }
          default:
            break;
        }
        emit(made);
      }
      if (!session.pending || waits == PARTNER_WAITS) break;
      pollfd wait{fd, POLLIN, 0};
      (void)::poll(&wait, 1, PARTNER_WAIT_MS);
    }
    // A motion event that has not come with its raw event is not waited for.
    emit(resolve_pending(session, std::nullopt));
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

Axes raw_axes(std::span<const std::uint32_t> mask, std::span<const Fp3232> values) {
  Axes axes;
  std::size_t next = 0;
  for (std::size_t bit = 0; bit < mask.size() * 32; ++bit) {
    if (!((mask[bit / 32] >> (bit % 32)) & 1)) continue;
    if (bit > 1 || next >= values.size()) break;
    axes[bit] = static_cast<double>(values[next].integral) + static_cast<double>(values[next].frac) / 4294967296.0;
    ++next;
  }
  return axes;
}

std::optional<CapturedEvent> raw_motion(std::span<const std::uint32_t> mask, std::span<const Fp3232> values) {
  AxisTrack none;
  return source_motion(none, raw_axes(mask, values), {false, false});
}

std::optional<CapturedEvent> source_motion(AxisTrack& track, const Axes& axes, std::array<bool, 2> absolute,
                                           std::array<double, 2> scale) {
  float amount[2] = {0, 0};
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (!axes[i]) continue;
    if (!absolute[i]) {
      amount[i] = static_cast<float>(*axes[i]);
      continue;
    }
    if (track.last[i]) amount[i] = static_cast<float>((*axes[i] - *track.last[i]) * scale[i]);
    track.last[i] = *axes[i];
  }
  if (amount[0] == 0 && amount[1] == 0) return std::nullopt;
  return CapturedEvent::motion(amount[0], amount[1]);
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
  auto session = std::make_shared<Session>();
  session->connection = std::move(connection);
  session->target = target;
  session->xinput_opcode = ext->major_opcode;
  session->callback = std::move(callback);
  session->grab = std::move(grab);
  session->running = capture->running_;
  // Before capture is running, so that no move is seen without its device's events.
  refresh_devices(*session);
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
