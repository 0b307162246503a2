#include "support/xi2_listener.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <optional>

namespace quorbel::testing {

std::ostream& operator<<(std::ostream& out, const RawEvent& event) {
  static const char* const NAMES[] = {"KeyPress", "KeyRelease", "ButtonPress", "ButtonRelease", "Motion"};
  return out << NAMES[static_cast<int>(event.kind)] << "(" << event.detail << ")";
}

std::expected<std::unique_ptr<RawEventListener>, std::string> RawEventListener::start(const std::string& display) {
  std::unique_ptr<RawEventListener> listener(new RawEventListener());
  listener->connection_ = xcb_connect(display.c_str(), nullptr);
  xcb_connection_t* c = listener->connection_;
  if (xcb_connection_has_error(c) != 0) return std::unexpected("cannot connect to " + display);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (ext == nullptr || !ext->present) return std::unexpected(std::string("the server has no XInputExtension"));
  listener->opcode_ = ext->major_opcode;
  auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
  if (version == nullptr) return std::unexpected(std::string("XIQueryVersion failed"));
  std::free(version);

  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{};
  mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  mask.head.mask_len = 1;
  mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
              XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
              XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
  xcb_generic_error_t* error = xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head));
  if (error != nullptr) {
    std::free(error);
    return std::unexpected(std::string("XISelectEvents failed"));
  }
  listener->thread_ = std::thread([raw = listener.get()] { raw->run(); });
  return listener;
}

RawEventListener::~RawEventListener() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

void RawEventListener::run() {
  pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
  while (!stop_.load()) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (ge->extension == opcode_) {
          const auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
          std::optional<RawEvent> seen;
          switch (ge->event_type) {
            case XCB_INPUT_RAW_KEY_PRESS: seen = RawEvent::key(raw->detail, true); break;
            case XCB_INPUT_RAW_KEY_RELEASE: seen = RawEvent::key(raw->detail, false); break;
            case XCB_INPUT_RAW_BUTTON_PRESS: seen = RawEvent::button(raw->detail, true); break;
            case XCB_INPUT_RAW_BUTTON_RELEASE: seen = RawEvent::button(raw->detail, false); break;
            case XCB_INPUT_RAW_MOTION: seen = RawEvent::motion(); break;
            default: break;
          }
          if (seen) {
            std::lock_guard lock(mutex_);
            events_.push_back(*seen);
            last_event_ = std::chrono::steady_clock::now();
            changed_.notify_all();
          }
        }
      }
      std::free(event);
    }
    if (xcb_connection_has_error(connection_) != 0) return;
    ::poll(&p, 1, 20);
  }
}

std::vector<RawEvent> RawEventListener::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RawEvent> RawEventListener::keys() const {
  std::vector<RawEvent> out;
  for (const auto& e : events()) {
    if (e.kind == RawEvent::Kind::KeyPress || e.kind == RawEvent::Kind::KeyRelease) out.push_back(e);
  }
  return out;
}

std::vector<RawEvent> RawEventListener::buttons() const {
  std::vector<RawEvent> out;
  for (const auto& e : events()) {
    if (e.kind == RawEvent::Kind::ButtonPress || e.kind == RawEvent::Kind::ButtonRelease) out.push_back(e);
  }
  return out;
}

void RawEventListener::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool RawEventListener::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

bool RawEventListener::wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() - last_event_ >= quiet) return true;
    changed_.wait_for(lock, quiet);
  }
  return false;
}

}  // namespace quorbel::testing
