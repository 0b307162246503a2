#include "input/clipboard/wayland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quorbel::input::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

const support::log::Logger& logger() {
  static const auto logger = support::log::get("quorbel_lib::input::clipboard::wayland");
  return logger;
}

// A program that takes no bytes of a paste for this long is left behind.
constexpr int SEND_STALL_MS = 10000;
constexpr std::size_t READ_LIMIT = 64u << 20;

const char* const TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
constexpr const char* PNG_TYPE = "image/png";
constexpr const char* URI_LIST_TYPE = "text/uri-list";

struct Global {
  std::uint32_t name;
  std::string interface;
  std::uint32_t version;
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  static_cast<std::vector<Global>*>(data)->push_back({name, interface, version});
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

// A connection with the manager and the first seat bound.
struct Bound {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
};

void release(Bound& b) {
  if (b.manager) zwlr_data_control_manager_v1_destroy(b.manager);
  if (b.seat) wl_seat_destroy(b.seat);
  if (b.registry) wl_registry_destroy(b.registry);
  if (b.display) wl_display_disconnect(b.display);
  b = {};
}

std::string display_error(wl_display* display) {
  int error = wl_display_get_error(display);
  return fmt::format("the Wayland connection failed: {}", std::strerror(error ? error : EPROTO));
}

std::expected<Bound, std::optional<std::string>> bind(const EnvLookup& env) {
  auto socket = wayland_socket(env);
  if (!socket) return std::unexpected(std::string("WAYLAND_DISPLAY is not set"));
  if (socket->empty()) return std::unexpected(std::string("WAYLAND_DISPLAY is empty"));
  Bound b;
  b.display = wl_display_connect(socket->c_str());
  if (!b.display) {
    return std::unexpected(fmt::format("can't connect to the Wayland display {}: {}", *socket, std::strerror(errno)));
  }
  std::vector<Global> globals;
  b.registry = wl_display_get_registry(b.display);
  wl_registry_add_listener(b.registry, &REGISTRY_LISTENER, &globals);
  if (wl_display_roundtrip(b.display) < 0) {
    auto why = display_error(b.display);
    release(b);
    return std::unexpected(why);
  }
  auto find = [&](std::string_view name) {
    return std::find_if(globals.begin(), globals.end(), [&](const Global& g) { return g.interface == name; });
  };
  auto manager = find(zwlr_data_control_manager_v1_interface.name);
  if (manager == globals.end()) {
    bool ext = find("ext_data_control_manager_v1") != globals.end();
    release(b);
    if (ext) return std::unexpected(std::string("only ext-data-control"));
    return std::unexpected(std::nullopt);
  }
  auto seat = find("wl_seat");
  if (seat == globals.end()) {
    release(b);
    return std::unexpected(std::string("no seat"));
  }
  b.manager = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
      b.registry, manager->name, &zwlr_data_control_manager_v1_interface, std::min<std::uint32_t>(manager->version, 2)));
  b.seat = static_cast<wl_seat*>(
      wl_registry_bind(b.registry, seat->name, &wl_seat_interface, std::min<std::uint32_t>(seat->version, 7)));
  return b;
}

// ---- the watch ----

void watch_data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
void watch_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* state = static_cast<data_control::State*>(data);
  if (state->offer) zwlr_data_control_offer_v1_destroy(state->offer);
  state->offer = offer;
  ++state->selections;
}
void watch_finished(void* data, zwlr_data_control_device_v1*) { static_cast<data_control::State*>(data)->finished = true; }
void watch_primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
const zwlr_data_control_device_v1_listener WATCH_LISTENER = {watch_data_offer, watch_selection, watch_finished,
                                                             watch_primary};

// ---- the clipboard ----

// Writes all of bytes into fd (a pipe or socket of a pasting program), giving up when
// the reader stalls or leaves; then closes fd.
void send_all(int fd, std::shared_ptr<const std::string> bytes) {
  std::size_t at = 0;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (at < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + at, bytes->size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, SEND_STALL_MS) <= 0) break;
      continue;
    }
    if (n < 0 && errno == EPIPE) consume_sigpipe();
    break;
  }
  ::close(fd);
}

struct OwnOffer {
  bool image = false;
  std::shared_ptr<const std::string> bytes;  // UTF-8 text or PNG bytes
};

class WaylandClipboard final : public SystemClipboard {
 public:
  static std::expected<std::unique_ptr<WaylandClipboard>, std::optional<std::string>> open(const EnvLookup& env) {
    auto bound = bind(env);
    if (!bound) return std::unexpected(bound.error());
    auto clipboard = std::unique_ptr<WaylandClipboard>(new WaylandClipboard(*bound));
    clipboard->device_ = zwlr_data_control_manager_v1_get_data_device(bound->manager, bound->seat);
    zwlr_data_control_device_v1_add_listener(clipboard->device_, &DEVICE_LISTENER, clipboard.get());
    if (wl_display_roundtrip(bound->display) < 0) return std::unexpected(display_error(bound->display));
    clipboard->thread_ =
        support::spawn("clipboard-wl", logger(), "[CLIPBOARD]", [c = clipboard.get()] { c->serve(); });
    return clipboard;
  }

  ~WaylandClipboard() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    release(bound_);
  }

  ClipboardRead<std::string> text() override {
    if (auto own = own_offer()) {
      if (own->image) return std::unexpected(ReadError::none_available());
      return *own->bytes;
    }
    for (const char* type : TEXT_TYPES) {
      auto bytes = receive(type);
      if (!bytes && bytes.error().unavailable) continue;
      if (!bytes) return std::unexpected(bytes.error());
      if (!support::utf8::is_valid(*bytes)) return std::unexpected(ReadError::failed("the clipboard's text is not valid UTF-8"));
      return std::move(*bytes);
    }
    return std::unexpected(ReadError::none_available());
  }

  ClipboardRead<RgbaImage> image() override {
    std::string png;
    if (auto own = own_offer()) {
      if (!own->image) return std::unexpected(ReadError::none_available());
      png = *own->bytes;
    } else {
      auto bytes = receive(PNG_TYPE);
      if (!bytes) return std::unexpected(bytes.error());
      png = std::move(*bytes);
    }
    auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()),
                              ImageFormat::Png);
    if (!image) return std::unexpected(ReadError::failed(image.error()));
    return std::move(*image);
  }

  ClipboardRead<std::vector<std::string>> file_paths() override {
    if (own_offer()) return std::unexpected(ReadError::none_available());
    auto bytes = receive(URI_LIST_TYPE);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_uri_list(*bytes);
  }

  std::expected<void, std::string> set_text(const std::string& text) override {
    return offer(OwnOffer{false, std::make_shared<const std::string>(text)});
  }

  std::expected<void, std::string> set_image(const RgbaImage& image) override {
    auto png = encode_png(image.width, image.height, image.pixels);
    if (!png) return std::unexpected(png.error());
    return offer(OwnOffer{true, std::make_shared<const std::string>(std::move(*png))});
  }

  void set_stop_check(std::function<bool()> stop) override { stop_check_ = std::move(stop); }

  std::expected<void, std::string> clear() override {
    {
      std::lock_guard lock(mutex_);
      own_.reset();
      if (source_) zwlr_data_control_source_v1_destroy(source_);
      source_ = nullptr;
      zwlr_data_control_device_v1_set_selection(device_, nullptr);
    }
    return flush();
  }

 private:
  explicit WaylandClipboard(Bound bound) : bound_(bound) {}

  std::optional<OwnOffer> own_offer() {
    std::lock_guard lock(mutex_);
    return own_;
  }

  std::expected<void, std::string> flush() {
    if (wl_display_flush(bound_.display) < 0 && errno != EAGAIN) return std::unexpected(display_error(bound_.display));
    return {};
  }

  std::expected<void, std::string> offer(OwnOffer own) {
    {
      std::lock_guard lock(mutex_);
      if (source_) zwlr_data_control_source_v1_destroy(source_);
      source_ = zwlr_data_control_manager_v1_create_data_source(bound_.manager);
      zwlr_data_control_source_v1_add_listener(source_, &SOURCE_LISTENER, this);
      if (own.image) {
        zwlr_data_control_source_v1_offer(source_, PNG_TYPE);
      } else {
        for (const char* type : TEXT_TYPES) zwlr_data_control_source_v1_offer(source_, type);
      }
      zwlr_data_control_device_v1_set_selection(device_, source_);
      own_ = std::move(own);
    }
    return flush();
  }

  // The current selection's bytes of one type; unavailable when it is not offered.
  ClipboardRead<std::string> receive(const char* type) {
    int fds[2];
    {
      std::lock_guard lock(mutex_);
      if (!selection_) return std::unexpected(ReadError::none_available());
      const auto& types = offers_[selection_];
      if (std::find(types.begin(), types.end(), type) == types.end()) {
        return std::unexpected(ReadError::none_available());
      }
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(ReadError::failed(fmt::format("can't make a pipe: {}", std::strerror(errno))));
      }
      zwlr_data_control_offer_v1_receive(selection_, type, fds[1]);
    }
    ::close(fds[1]);
    if (auto flushed = flush(); !flushed) {
      ::close(fds[0]);
      return std::unexpected(ReadError::failed(flushed.error()));
    }
    std::string out;
    char buffer[65536];
    // One deadline for the whole offer, one for each next piece; the stop check is
    // looked at in between.
    const auto read_deadline = Clock::now() + std::chrono::milliseconds(WAYLAND_READ_TIMEOUT_MS);
    auto step_deadline = Clock::now() + std::chrono::milliseconds(WAYLAND_STEP_TIMEOUT_MS);
    for (;;) {
      if (stop_check_ && stop_check_()) {
        ::close(fds[0]);
        return std::unexpected(ReadError::failed(READ_STOPPED));
      }
      const auto now = Clock::now();
      if (now >= step_deadline) {
        ::close(fds[0]);
        return std::unexpected(ReadError::failed("the program holding the clipboard did not answer"));
      }
      if (now >= read_deadline) {
        ::close(fds[0]);
        return std::unexpected(
            ReadError::failed(fmt::format("the program holding the clipboard took longer than {} s to hand it over",
                                          WAYLAND_READ_TIMEOUT_MS / 1000)));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(step_deadline, read_deadline) - now);
      pollfd p{fds[0], POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, STOP_CHECK_MS)));
      if (ready == 0) continue;
      if (ready < 0 && errno == EINTR) continue;
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        int error = errno;
        ::close(fds[0]);
        return std::unexpected(ReadError::failed(fmt::format("reading the clipboard failed: {}", std::strerror(error))));
      }
      if (n == 0) break;
      step_deadline = Clock::now() + std::chrono::milliseconds(WAYLAND_STEP_TIMEOUT_MS);
      if (out.size() + static_cast<std::size_t>(n) > READ_LIMIT) {
        ::close(fds[0]);
        return std::unexpected(ReadError::failed("the clipboard holds more than 64 MiB"));
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return out;
  }

  // Event loop of the connection: offers' types, the selection, requests to paste.
  void serve() {
    wl_display* d = bound_.display;
    while (!stop_.load()) {
      while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) return lost();
      }
      if (wl_display_flush(d) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(d);
        return lost();
      }
      pollfd p{wl_display_get_fd(d), POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready > 0) {
        if (wl_display_read_events(d) < 0) return lost();
      } else {
        wl_display_cancel_read(d);
      }
      if (wl_display_dispatch_pending(d) < 0) return lost();
    }
  }

  void lost() { logger()->warn("[CLIPBOARD] Lost the Wayland clipboard connection: {}", display_error(bound_.display)); }

  static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    std::lock_guard lock(self->mutex_);
    self->offers_[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &OFFER_LISTENER, self);
  }
  static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    std::lock_guard lock(self->mutex_);
    self->replace(self->selection_, offer);
  }
  static void on_finished(void* data, zwlr_data_control_device_v1*) {
    logger()->info("[CLIPBOARD] The compositor ended the clipboard device");
    (void)data;
  }
  static void on_primary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    std::lock_guard lock(self->mutex_);
    if (offer) {
      self->offers_.erase(offer);
      zwlr_data_control_offer_v1_destroy(offer);
    }
  }
  static void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    auto* self = static_cast<WaylandClipboard*>(data);
    std::lock_guard lock(self->mutex_);
    self->offers_[offer].emplace_back(type);
  }
  static void on_send(void* data, zwlr_data_control_source_v1* source, const char* type, std::int32_t fd) {
    auto* self = static_cast<WaylandClipboard*>(data);
    std::shared_ptr<const std::string> bytes;
    {
      std::lock_guard lock(self->mutex_);
      if (source == self->source_ && self->own_) {
        if (self->own_->image) {
          if (std::string_view(type) == PNG_TYPE) bytes = self->own_->bytes;
        } else {
          bytes = self->own_->bytes;
        }
      }
    }
    if (!bytes) {
      ::close(fd);
      return;
    }
    // A paster that reads slowly must hold up neither this connection nor the worker.
    try {
      std::thread(send_all, fd, std::move(bytes)).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<WaylandClipboard*>(data);
    std::lock_guard lock(self->mutex_);
    if (source == self->source_) {
      self->source_ = nullptr;
      self->own_.reset();
    }
    zwlr_data_control_source_v1_destroy(source);
  }

  // Called with the lock held.
  void replace(zwlr_data_control_offer_v1*& slot, zwlr_data_control_offer_v1* offer) {
    if (slot && slot != offer) {
      offers_.erase(slot);
      zwlr_data_control_offer_v1_destroy(slot);
    }
    slot = offer;
  }

  static constexpr zwlr_data_control_device_v1_listener DEVICE_LISTENER = {on_data_offer, on_selection, on_finished,
                                                                           on_primary};
  static constexpr zwlr_data_control_offer_v1_listener OFFER_LISTENER = {on_offer_type};
  static constexpr zwlr_data_control_source_v1_listener SOURCE_LISTENER = {on_send, on_cancelled};

  Bound bound_;
  zwlr_data_control_device_v1* device_ = nullptr;
  std::mutex mutex_;  // guards everything below; requests that use an object are sent under it
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
  zwlr_data_control_offer_v1* selection_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;
  std::optional<OwnOffer> own_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::function<bool()> stop_check_;  // worker thread only
};

}  // namespace

std::optional<std::string> wayland_socket(const EnvLookup& env) {
  auto name = env("WAYLAND_DISPLAY");
  if (!name) return std::nullopt;
  if (name->empty()) return name;
  if (name->front() == '/') return name;
  auto runtime = env("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return name;
  return fmt::format("{}/{}", *runtime, *name);
}

std::expected<std::unique_ptr<SystemClipboard>, std::optional<std::string>> open_wayland_clipboard(
    const EnvLookup& env) {
  ignore_sigpipe_in_this_thread();
  auto clipboard = WaylandClipboard::open(env);
  if (!clipboard) return std::unexpected(clipboard.error());
  return std::unique_ptr<SystemClipboard>(std::move(*clipboard));
}

std::expected<std::unique_ptr<DataControlWatch>, std::optional<std::string>> DataControlWatch::create(
    const EnvLookup& env) {
  auto bound = bind(env);
  if (!bound) return std::unexpected(bound.error());
  auto watch = std::unique_ptr<DataControlWatch>(new DataControlWatch());
  watch->display_ = bound->display;
  watch->registry_ = bound->registry;
  watch->seat_ = bound->seat;
  watch->manager_ = bound->manager;
  watch->device_ = zwlr_data_control_manager_v1_get_data_device(watch->manager_, watch->seat_);
  zwlr_data_control_device_v1_add_listener(watch->device_, &WATCH_LISTENER, &watch->state_);
  if (wl_display_roundtrip(watch->display_) < 0) return std::unexpected(display_error(watch->display_));
  return watch;
}

DataControlWatch::~DataControlWatch() {
  if (state_.offer) zwlr_data_control_offer_v1_destroy(state_.offer);
  if (device_) zwlr_data_control_device_v1_destroy(device_);
  Bound b{display_, registry_, seat_, manager_};
  release(b);
}

std::optional<std::uint64_t> DataControlWatch::token() {
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) return std::nullopt;
  // Take only what already arrived: prepare, look without waiting, read or cancel.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return std::nullopt;
  }
  pollfd p{wl_display_get_fd(display_), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    if (wl_display_read_events(display_) < 0) return std::nullopt;
  } else {
    wl_display_cancel_read(display_);
  }
  if (wl_display_dispatch_pending(display_) < 0) return std::nullopt;
  if (state_.finished) return std::nullopt;
  return state_.selections;
}

}  // namespace quorbel::input::clipboard
