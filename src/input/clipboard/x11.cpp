#include "input/clipboard/x11.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/text/utf8.hpp"
#include "support/thread.hpp"

namespace quorbel::input::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

const support::log::Logger& logger() {
  static const auto logger = support::log::get("quorbel_lib::input::clipboard::x11");
  return logger;
}

// Pieces of at most this size go out one by one (INCR); smaller content in one property.
constexpr std::size_t INCR_CHUNK = 256 * 1024;
// A requestor that takes no piece for this long is forgotten.
constexpr auto INCR_STALE = std::chrono::seconds(10);

std::string connection_error(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the X connection failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an X extension is missing";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "an X request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name can't be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: break;
  }
  return fmt::format("X connection error {}", code);
}

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
};

std::expected<Connection, std::string> connect(const EnvLookup& env) {
  auto display = env("DISPLAY");
  if (!display) return std::unexpected(std::string("DISPLAY is not set"));
  if (display->empty()) return std::unexpected(std::string("DISPLAY is empty"));
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display->c_str(), &screen_number);
  if (int error = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected(fmt::format("can't connect to the X display {}: {}", *display, connection_error(error)));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return std::unexpected(fmt::format("the X display {} has no screen {}", *display, screen_number));
  }
  return Connection{c, it.data};
}

std::expected<xcb_atom_t, std::string> intern(xcb_connection_t* c, const char* name) {
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                      &error);
  if (!reply) {
    std::string why = error ? fmt::format("X error {} interning {}", error->error_code, name)
                            : connection_error(xcb_connection_has_error(c));
    std::free(error);
    return std::unexpected(why);
  }
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

struct Atoms {
  xcb_atom_t clipboard = 0, targets = 0, utf8 = 0, text = 0, text_plain = 0, png = 0, uri_list = 0, incr = 0,
             property = 0;
};

std::expected<Atoms, std::string> intern_all(xcb_connection_t* c) {
  Atoms a;
  const std::pair<xcb_atom_t*, const char*> names[] = {
      {&a.clipboard, "CLIPBOARD"},   {&a.targets, "TARGETS"},
      {&a.utf8, "UTF8_STRING"},      {&a.text, "TEXT"},
      {&a.text_plain, "text/plain;charset=utf-8"}, {&a.png, "image/png"},
      {&a.uri_list, "text/uri-list"}, {&a.incr, "INCR"},
      {&a.property, "QUORBEL_CLIPBOARD"},
  };
  for (const auto& [slot, name] : names) {
    auto atom = intern(c, name);
    if (!atom) return std::unexpected(atom.error());
    *slot = *atom;
  }
  return a;
}

xcb_window_t make_window(const Connection& conn, std::uint32_t event_mask) {
  xcb_window_t window = xcb_generate_id(conn.c);
  const std::uint32_t values[] = {event_mask};
  xcb_create_window(conn.c, XCB_COPY_FROM_PARENT, window, conn.screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  return window;
}

xcb_window_t selection_owner(xcb_connection_t* c, xcb_atom_t selection) {
  auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  if (!reply) return XCB_NONE;
  xcb_window_t owner = reply->owner;
  std::free(reply);
  return owner;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  for (unsigned char ch : in) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    auto ch = static_cast<unsigned char>(in[i]);
    std::size_t length = ch < 0x80 ? 1 : ch < 0xE0 ? 2 : ch < 0xF0 ? 3 : 4;
    if (length == 1) {
      out.push_back(static_cast<char>(ch));
    } else if (length == 2 && i + 1 < in.size() && ch <= 0xC3) {
      out.push_back(static_cast<char>(((ch & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F)));
    } else {
      out.push_back('?');
    }
    i += length;
  }
  return out;
}

// What this access offers while it owns CLIPBOARD.
struct Offer {
  bool image = false;
  std::string bytes;  // UTF-8 text, or PNG bytes
};

// Owns CLIPBOARD on a connection and thread of its own, so other programs can paste
// whatever the worker is doing (an idle worker sleeps without a time limit).
class Owner {
 public:
  static std::expected<std::unique_ptr<Owner>, std::string> start(const EnvLookup& env) {
    auto conn = connect(env);
    if (!conn) return std::unexpected(conn.error());
    auto atoms = intern_all(conn->c);
    if (!atoms) {
      xcb_disconnect(conn->c);
      return std::unexpected(atoms.error());
    }
    auto owner = std::unique_ptr<Owner>(new Owner(*conn, *atoms));
    owner->thread_ = support::spawn("clipboard-x11", logger(), "[CLIPBOARD]", [o = owner.get()] { o->serve(); });
    return owner;
  }

  ~Owner() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(conn_.c);
  }

  xcb_window_t window() const { return window_; }

  // The offer while this access still owns CLIPBOARD.
  std::optional<Offer> offer() {
    std::lock_guard lock(mutex_);
    return offer_;
  }

  std::expected<void, std::string> take(Offer offer) {
    {
      std::lock_guard lock(mutex_);
      offer_ = std::move(offer);
    }
    xcb_set_selection_owner(conn_.c, window_, atoms_.clipboard, XCB_CURRENT_TIME);
    if (selection_owner(conn_.c, atoms_.clipboard) != window_) {
      std::lock_guard lock(mutex_);
      offer_.reset();
      if (int error = xcb_connection_has_error(conn_.c)) return std::unexpected(connection_error(error));
      return std::unexpected(std::string("the X server did not give this program the clipboard"));
    }
    return {};
  }

  std::expected<void, std::string> clear() {
    {
      std::lock_guard lock(mutex_);
      offer_.reset();
    }
    xcb_set_selection_owner(conn_.c, XCB_NONE, atoms_.clipboard, XCB_CURRENT_TIME);
    if (xcb_flush(conn_.c) <= 0) return std::unexpected(connection_error(xcb_connection_has_error(conn_.c)));
    return {};
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> bytes;
    xcb_atom_t type = 0;
    std::size_t offset = 0;
    bool done = false;  // the closing empty piece went out
    Clock::time_point last;
  };

  Owner(Connection conn, Atoms atoms) : conn_(conn), atoms_(atoms) {
    window_ = make_window(conn_, 0);
    xcb_flush(conn_.c);
  }

  void serve() {
    pollfd fd{xcb_get_file_descriptor(conn_.c), POLLIN, 0};
    while (!stop_.load()) {
      xcb_flush(conn_.c);
      while (auto* event = xcb_poll_for_event(conn_.c)) {
        handle(event);
        std::free(event);
      }
      if (int error = xcb_connection_has_error(conn_.c)) {
        logger()->warn("[CLIPBOARD] Lost the X connection of the clipboard owner: {}", connection_error(error));
        return;
      }
      expire();
      ::poll(&fd, 1, 100);
    }
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST: request(reinterpret_cast<xcb_selection_request_event_t*>(event)); break;
      case XCB_SELECTION_CLEAR: {
        auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        // Ignore a notice that another program took it when this access took it back since.
        if (e->selection == atoms_.clipboard && selection_owner(conn_.c, atoms_.clipboard) != window_) {
          std::lock_guard lock(mutex_);
          offer_.reset();
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (e->state == XCB_PROPERTY_DELETE) next_piece(e->window, e->atom);
        break;
      }
      default: break;
    }
  }

  void request(const xcb_selection_request_event_t* e) {
    xcb_atom_t property = e->property == XCB_NONE ? e->target : e->property;
    bool answered = e->selection == atoms_.clipboard && answer(e->requestor, e->target, property);
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = e->time;
    notify.requestor = e->requestor;
    notify.selection = e->selection;
    notify.target = e->target;
    notify.property = answered ? property : XCB_NONE;
    char buffer[32] = {};
    std::memcpy(buffer, &notify, sizeof notify);
    xcb_send_event(conn_.c, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
    xcb_flush(conn_.c);
  }

  bool answer(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    std::optional<Offer> offer = this->offer();
    if (!offer) return false;
    if (target == atoms_.targets) {
      std::vector<xcb_atom_t> list{atoms_.targets};
      if (offer->image) {
        list.push_back(atoms_.png);
      } else {
        list.insert(list.end(), {atoms_.utf8, xcb_atom_t{XCB_ATOM_STRING}, atoms_.text, atoms_.text_plain});
      }
      xcb_change_property(conn_.c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return true;
    }
    std::string bytes;
    xcb_atom_t type = target;
    if (offer->image && target == atoms_.png) {
      bytes = std::move(offer->bytes);
    } else if (!offer->image && (target == atoms_.utf8 || target == atoms_.text || target == atoms_.text_plain)) {
      bytes = std::move(offer->bytes);
      type = target == atoms_.text ? atoms_.utf8 : target;
    } else if (!offer->image && target == XCB_ATOM_STRING) {
      bytes = utf8_to_latin1(offer->bytes);
    } else {
      return false;
    }
    if (bytes.size() <= INCR_CHUNK) {
      xcb_change_property(conn_.c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                          static_cast<std::uint32_t>(bytes.size()), bytes.data());
      return true;
    }
    // Large content goes in pieces: each is written once the requestor deleted the last.
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(conn_.c, requestor, XCB_CW_EVENT_MASK, mask);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    xcb_change_property(conn_.c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    outgoing_[{requestor, property}] =
        Outgoing{std::make_shared<const std::string>(std::move(bytes)), type, 0, false, Clock::now()};
    return true;
  }

  void next_piece(xcb_window_t window, xcb_atom_t property) {
    auto it = outgoing_.find({window, property});
    if (it == outgoing_.end()) return;
    auto& out = it->second;
    if (out.done) {
      outgoing_.erase(it);
      return;
    }
    std::size_t n = std::min(INCR_CHUNK, out.bytes->size() - out.offset);
    xcb_change_property(conn_.c, XCB_PROP_MODE_REPLACE, window, property, out.type, 8, static_cast<std::uint32_t>(n),
                        out.bytes->data() + out.offset);
    out.offset += n;
    out.done = n == 0;  // the empty piece closes the transfer
    out.last = Clock::now();
    xcb_flush(conn_.c);
  }

  void expire() {
    auto now = Clock::now();
    std::erase_if(outgoing_, [&](const auto& entry) { return now - entry.second.last > INCR_STALE; });
  }

  Connection conn_;
  Atoms atoms_;
  xcb_window_t window_ = 0;
  std::mutex mutex_;
  std::optional<Offer> offer_;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Outgoing> outgoing_;  // owner thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The first event code of XFixes once this connection hears of every change of the
// CLIPBOARD owner; none when the server has no XFixes.
std::optional<std::uint8_t> hear_owner_changes(const Connection& conn, xcb_atom_t clipboard) {
  xcb_connection_t* c = conn.c;
  const auto* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!extension || !extension->present) return std::nullopt;
  auto* version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
  if (!version) return std::nullopt;
  std::free(version);
  xcb_xfixes_select_selection_input(c, conn.screen->root, clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  return extension->first_event;
}

class X11Clipboard final : public SystemClipboard {
 public:
  X11Clipboard(Connection conn, Atoms atoms, std::unique_ptr<Owner> owner)
      : conn_(conn), atoms_(atoms), owner_(std::move(owner)) {
    window_ = make_window(conn_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    xfixes_event_ = hear_owner_changes(conn_, atoms_.clipboard);
    xcb_flush(conn_.c);
  }
  ~X11Clipboard() override {
    owner_.reset();
    xcb_disconnect(conn_.c);
  }

  void set_stop_check(std::function<bool()> stop) override { stop_ = std::move(stop); }

  ClipboardRead<std::string> text() override {
    begin_read();
    auto source = current_owner();
    if (!source) return std::unexpected(source.error());
    if (*source == owner_->window()) {
      auto offer = owner_->offer();
      if (offer && !offer->image) return offer->bytes;
      return std::unexpected(ReadError::none_available());
    }
    auto targets = offered(*source);
    if (!targets) return std::unexpected(targets.error());
    for (xcb_atom_t target : {atoms_.utf8, atoms_.text_plain, xcb_atom_t{XCB_ATOM_STRING}, atoms_.text}) {
      if (std::find(targets->begin(), targets->end(), target) == targets->end()) continue;
      auto bytes = convert(target);
      if (!bytes) return std::unexpected(bytes.error());
      if (bytes->first == XCB_ATOM_STRING) return latin1_to_utf8(bytes->second);
      if (!support::utf8::is_valid(bytes->second)) {
        return std::unexpected(ReadError::failed("the clipboard's text is not valid UTF-8"));
      }
      return std::move(bytes->second);
    }
    return std::unexpected(ReadError::none_available());
  }

  ClipboardRead<RgbaImage> image() override {
    begin_read();
    auto source = current_owner();
    if (!source) return std::unexpected(source.error());
    std::string png;
    if (*source == owner_->window()) {
      auto offer = owner_->offer();
      if (!offer || !offer->image) return std::unexpected(ReadError::none_available());
      png = std::move(offer->bytes);
    } else {
      auto targets = offered(*source);
      if (!targets) return std::unexpected(targets.error());
      if (std::find(targets->begin(), targets->end(), atoms_.png) == targets->end()) {
        return std::unexpected(ReadError::none_available());
      }
      auto bytes = convert(atoms_.png);
      if (!bytes) return std::unexpected(bytes.error());
      png = std::move(bytes->second);
    }
    auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()),
                              ImageFormat::Png);
    if (!image) return std::unexpected(ReadError::failed(image.error()));
    return std::move(*image);
  }

  ClipboardRead<std::vector<std::string>> file_paths() override {
    begin_read();
    auto source = current_owner();
    if (!source) return std::unexpected(source.error());
    if (*source == owner_->window()) return std::unexpected(ReadError::none_available());
    auto targets = offered(*source);
    if (!targets) return std::unexpected(targets.error());
    if (std::find(targets->begin(), targets->end(), atoms_.uri_list) == targets->end()) {
      return std::unexpected(ReadError::none_available());
    }
    auto bytes = convert(atoms_.uri_list);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_uri_list(bytes->second);
  }

  std::expected<void, std::string> set_text(const std::string& text) override {
    return owner_->take(Offer{false, text});
  }

  std::expected<void, std::string> set_image(const RgbaImage& image) override {
    auto png = encode_png(image.width, image.height, image.pixels);
    if (!png) return std::unexpected(png.error());
    return owner_->take(Offer{true, std::move(*png)});
  }

  std::expected<void, std::string> clear() override { return owner_->clear(); }

 private:
  // One deadline for everything the read that starts now waits for.
  void begin_read() { read_deadline_ = Clock::now() + std::chrono::milliseconds(X11_READ_TIMEOUT_MS); }

  // Counts the owner changes XFixes tells of; false for every other event.
  bool owner_change(const xcb_generic_event_t* event) {
    if (!xfixes_event_ || (event->response_type & 0x7F) != *xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    ++owner_changes_;
    return true;
  }

  // The window owning CLIPBOARD; unavailable when none does. Every event that came before
  // the answer has been taken, so an owner change made before it is counted by now.
  ClipboardRead<xcb_window_t> current_owner() {
    xcb_window_t owner = selection_owner(conn_.c, atoms_.clipboard);
    if (int error = xcb_connection_has_error(conn_.c)) return std::unexpected(ReadError::failed(connection_error(error)));
    // What is left of earlier reads (a late answer, a late piece) goes too.
    while (auto* event = xcb_poll_for_event(conn_.c)) {
      owner_change(event);
      std::free(event);
    }
    if (owner == XCB_NONE) return std::unexpected(ReadError::none_available());
    return owner;
  }

  // The owner's TARGETS. One read asks for files, text and image in turn: the answer
  // (or the owner's silence) is kept for a moment, so a silent owner costs one wait. It is
  // kept for the same owner change only: the same window (a program's one clipboard
  // window, or an id the server handed to the next program) may offer other content
  // since. Without XFixes no change can be told, and only a silence is kept.
  ClipboardRead<std::vector<xcb_atom_t>> offered(xcb_window_t owner) {
    auto now = Clock::now();
    if (targets_cache_ && targets_cache_->owner == owner && targets_cache_->changes == owner_changes_ &&
        (xfixes_event_ || !targets_cache_->result) && now - targets_cache_->at < std::chrono::milliseconds(300)) {
      return targets_cache_->result;
    }
    const std::uint64_t changes = owner_changes_;
    ClipboardRead<std::vector<xcb_atom_t>> result = std::vector<xcb_atom_t>{};
    auto bytes = convert(atoms_.targets);
    if (!bytes) {
      result = std::unexpected(bytes.error());
    } else {
      std::vector<xcb_atom_t> list(bytes->second.size() / sizeof(xcb_atom_t));
      std::memcpy(list.data(), bytes->second.data(), list.size() * sizeof(xcb_atom_t));
      result = std::move(list);
    }
    targets_cache_ = TargetsCache{owner, changes, Clock::now(), result};
    return result;
  }

  // Waits for the first event that matches, at most X11_STEP_TIMEOUT_MS and never past
  // the read's deadline; gives up at once when the worker is asked to stop.
  ClipboardRead<void> wait_for(const std::function<bool(xcb_generic_event_t*)>& matches) {
    const auto step_deadline = Clock::now() + std::chrono::milliseconds(X11_STEP_TIMEOUT_MS);
    const auto deadline = std::min(step_deadline, read_deadline_);
    pollfd fd{xcb_get_file_descriptor(conn_.c), POLLIN, 0};
    for (;;) {
      while (auto* event = xcb_poll_for_event(conn_.c)) {
        bool found = !owner_change(event) && matches(event);
        std::free(event);
        if (found) return {};
      }
      if (int error = xcb_connection_has_error(conn_.c)) {
        return std::unexpected(ReadError::failed(connection_error(error)));
      }
      if (stop_ && stop_()) return std::unexpected(ReadError::failed(READ_STOPPED));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        if (deadline == step_deadline) {
          return std::unexpected(ReadError::failed("the program holding the clipboard did not answer"));
        }
        return std::unexpected(ReadError::failed(
            fmt::format("the program holding the clipboard took longer than {} s to hand it over",
                        X11_READ_TIMEOUT_MS / 1000)));
      }
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, STOP_CHECK_MS)));
    }
  }

  // One conversion of CLIPBOARD to target: (type, bytes), INCR pieces joined.
  ClipboardRead<std::pair<xcb_atom_t, std::string>> convert(xcb_atom_t target) {
    xcb_delete_property(conn_.c, window_, atoms_.property);
    xcb_convert_selection(conn_.c, window_, atoms_.clipboard, target, atoms_.property, XCB_CURRENT_TIME);
    xcb_flush(conn_.c);
    bool refused = false;
    auto notified = wait_for([&](xcb_generic_event_t* event) {
      if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(event);
      if (e->requestor != window_ || e->selection != atoms_.clipboard) return false;
      refused = e->property == XCB_NONE;
      return true;
    });
    if (!notified) return std::unexpected(notified.error());
    if (refused) return std::unexpected(ReadError::none_available());
    auto first = take_property();
    if (!first) return std::unexpected(first.error());
    if (first->first != atoms_.incr) return first;

    // Pieces follow, each announced by a new value of the property; an empty one ends.
    std::string joined;
    xcb_atom_t type = XCB_NONE;
    for (;;) {
      auto piece_ready = wait_for([&](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        return e->window == window_ && e->atom == atoms_.property && e->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!piece_ready) return std::unexpected(piece_ready.error());
      auto piece = take_property();
      if (!piece) return std::unexpected(piece.error());
      if (piece->second.empty()) return std::pair{type, std::move(joined)};
      type = piece->first;
      if (joined.size() + piece->second.size() > X11_READ_LIMIT) {
        xcb_delete_property(conn_.c, window_, atoms_.property);
        return std::unexpected(ReadError::failed("the clipboard holds more than 64 MiB"));
      }
      joined += piece->second;
    }
  }

  // Reads and deletes the property (deleting asks an INCR sender for the next piece).
  ClipboardRead<std::pair<xcb_atom_t, std::string>> take_property() {
    constexpr std::uint32_t words = X11_READ_LIMIT / 4 + 1;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_property_reply(
        conn_.c, xcb_get_property(conn_.c, 1, window_, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), &error);
    if (!reply) {
      std::string why = error ? fmt::format("X error {} reading the clipboard", error->error_code)
                              : connection_error(xcb_connection_has_error(conn_.c));
      std::free(error);
      return std::unexpected(ReadError::failed(why));
    }
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> owned(reply, &std::free);
    if (reply->bytes_after > 0) {
      xcb_delete_property(conn_.c, window_, atoms_.property);
      return std::unexpected(ReadError::failed("the clipboard holds more than 64 MiB"));
    }
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply));
    return std::pair{reply->type, std::string(value, length)};
  }

  struct TargetsCache {
    xcb_window_t owner;
    std::uint64_t changes;  // owner changes counted when the targets were asked for
    Clock::time_point at;
    ClipboardRead<std::vector<xcb_atom_t>> result;
  };

  Connection conn_;
  Atoms atoms_;
  std::unique_ptr<Owner> owner_;
  xcb_window_t window_ = 0;
  std::optional<TargetsCache> targets_cache_;
  std::optional<std::uint8_t> xfixes_event_;
  std::uint64_t owner_changes_ = 0;
  Clock::time_point read_deadline_ = Clock::now();
  std::function<bool()> stop_;
};

}  // namespace

std::expected<std::unique_ptr<SystemClipboard>, std::string> open_x11_clipboard(const EnvLookup& env) {
  ignore_sigpipe_in_this_thread();
  auto conn = connect(env);
  if (!conn) return std::unexpected(conn.error());
  auto atoms = intern_all(conn->c);
  if (!atoms) {
    xcb_disconnect(conn->c);
    return std::unexpected(atoms.error());
  }
  auto owner = Owner::start(env);
  if (!owner) {
    xcb_disconnect(conn->c);
    return std::unexpected(owner.error());
  }
  return std::make_unique<X11Clipboard>(*conn, *atoms, std::move(*owner));
}

std::expected<std::unique_ptr<SelectionWatch>, std::string> SelectionWatch::create(const EnvLookup& env) {
  auto conn = connect(env);
  if (!conn) return std::unexpected(conn.error());
  auto watch = std::unique_ptr<SelectionWatch>(new SelectionWatch());
  watch->connection_ = conn->c;
  xcb_connection_t* c = conn->c;
  const auto* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!extension || !extension->present) return std::unexpected(std::string("the X server has no XFixes extension"));
  watch->first_event_ = extension->first_event;
  xcb_generic_error_t* error = nullptr;
  auto* version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error);
  if (!version) {
    std::string why = error ? fmt::format("XFixes version query failed with X error {}", error->error_code)
                            : connection_error(xcb_connection_has_error(c));
    std::free(error);
    return std::unexpected(why);
  }
  std::free(version);
  auto clipboard = intern(c, "CLIPBOARD");
  if (!clipboard) return std::unexpected(clipboard.error());
  xcb_xfixes_select_selection_input(c, conn->screen->root, *clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  if (xcb_flush(c) <= 0) return std::unexpected(connection_error(xcb_connection_has_error(c)));
  return watch;
}

SelectionWatch::~SelectionWatch() {
  if (connection_) xcb_disconnect(connection_);
}

std::optional<std::uint64_t> SelectionWatch::token() {
  while (auto* event = xcb_poll_for_event(connection_)) {
    if ((event->response_type & 0x7F) == first_event_ + XCB_XFIXES_SELECTION_NOTIFY) ++changes_;
    std::free(event);
  }
  if (xcb_connection_has_error(connection_)) return std::nullopt;
  return changes_;
}

}  // namespace quorbel::input::clipboard
