#include "fake_compositor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "ext-data-control-stub-server-protocol.h"
#include "virtual-keyboard-unstable-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-server-protocol.h"

namespace quorbel::testing {

struct FakeCompositorAccess {
  static std::vector<wl_resource*>& devices(FakeCompositor* c) { return c->device_list_; }
  static void record(wl_resource* resource, std::string request, std::optional<std::uint32_t> time = std::nullopt) {
    static_cast<FakeCompositor*>(wl_resource_get_user_data(resource))->record(std::move(request), time);
  }
  static void keep_keymap(wl_resource* resource, std::string bytes, std::string name) {
    auto* c = static_cast<FakeCompositor*>(wl_resource_get_user_data(resource));
    std::lock_guard lock(c->input_mutex_);
    c->keymap_ = std::move(bytes);
    c->keymap_name_ = std::move(name);
  }
};

namespace {

void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// wl_seat: bound and otherwise ignored.
void seat_get_device(wl_client*, wl_resource*, std::uint32_t) {}
const struct wl_seat_interface SEAT_IMPL = {seat_get_device, seat_get_device, seat_get_device, destroy_resource};

void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &SEAT_IMPL, nullptr, nullptr);
  wl_seat_send_capabilities(resource, 0);
}

// Sources and offers: requests accepted and dropped.
void source_offer(wl_client*, wl_resource*, const char*) {}
const struct zwlr_data_control_source_v1_interface SOURCE_IMPL = {source_offer, destroy_resource};
void offer_receive(wl_client*, wl_resource*, const char*, std::int32_t fd) { close(fd); }
const struct zwlr_data_control_offer_v1_interface OFFER_IMPL = {offer_receive, destroy_resource};

void device_set_selection(wl_client*, wl_resource*, wl_resource*) {}
const struct zwlr_data_control_device_v1_interface DEVICE_IMPL = {device_set_selection, destroy_resource,
                                                                   device_set_selection};

void device_gone(wl_resource* resource) {
  auto* compositor = static_cast<FakeCompositor*>(wl_resource_get_user_data(resource));
  auto& list = FakeCompositorAccess::devices(compositor);
  list.erase(std::remove(list.begin(), list.end(), resource), list.end());
}

void manager_create_source(wl_client* client, wl_resource* manager, std::uint32_t id) {
  wl_resource* source = wl_resource_create(client, &zwlr_data_control_source_v1_interface, 1, id);
  wl_resource_set_implementation(source, &SOURCE_IMPL, nullptr, nullptr);
  (void)manager;
}

void manager_get_device(wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
  auto* compositor = static_cast<FakeCompositor*>(wl_resource_get_user_data(manager));
  wl_resource* device =
      wl_resource_create(client, &zwlr_data_control_device_v1_interface, wl_resource_get_version(manager), id);
  wl_resource_set_implementation(device, &DEVICE_IMPL, compositor, device_gone);
  FakeCompositorAccess::devices(compositor).push_back(device);
}

const struct zwlr_data_control_manager_v1_interface MANAGER_IMPL = {manager_create_source, manager_get_device,
                                                                     destroy_resource};

void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &zwlr_data_control_manager_v1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &MANAGER_IMPL, data, nullptr);
}

const struct ext_data_control_manager_v1_interface EXT_IMPL = {destroy_resource};
void bind_ext(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* resource = wl_resource_create(client, &ext_data_control_manager_v1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &EXT_IMPL, nullptr, nullptr);
}

// Virtual pointers and keyboards: every request recorded as text.
std::string fixed_text(wl_fixed_t value) { return fmt::format("{}", wl_fixed_to_double(value)); }

void pointer_motion(wl_client*, wl_resource* r, std::uint32_t time, wl_fixed_t dx, wl_fixed_t dy) {
  FakeCompositorAccess::record(r, fmt::format("motion {} {}", fixed_text(dx), fixed_text(dy)), time);
}
void pointer_motion_absolute(wl_client*, wl_resource* r, std::uint32_t time, std::uint32_t x, std::uint32_t y,
                             std::uint32_t, std::uint32_t) {
  FakeCompositorAccess::record(r, fmt::format("motion_absolute {} {}", x, y), time);
}
void pointer_button(wl_client*, wl_resource* r, std::uint32_t time, std::uint32_t button, std::uint32_t state) {
  FakeCompositorAccess::record(r, fmt::format("button {} {}", button, state), time);
}
void pointer_axis(wl_client*, wl_resource* r, std::uint32_t time, std::uint32_t axis, wl_fixed_t value) {
  FakeCompositorAccess::record(r, fmt::format("axis {} {}", axis, fixed_text(value)), time);
}
void pointer_frame(wl_client*, wl_resource* r) { FakeCompositorAccess::record(r, "frame"); }
void pointer_axis_source(wl_client*, wl_resource* r, std::uint32_t source) {
  FakeCompositorAccess::record(r, fmt::format("axis_source {}", source));
}
void pointer_axis_stop(wl_client*, wl_resource* r, std::uint32_t time, std::uint32_t axis) {
  FakeCompositorAccess::record(r, fmt::format("axis_stop {}", axis), time);
}
void pointer_axis_discrete(wl_client*, wl_resource* r, std::uint32_t time, std::uint32_t axis, wl_fixed_t value,
                           std::int32_t discrete) {
  FakeCompositorAccess::record(r, fmt::format("axis_discrete {} {} {}", axis, fixed_text(value), discrete), time);
}
// Recorded when the resource goes, by request or with its client: a request sent just
// before the client hangs up is never read (the server drops the client on the hang-up).
void pointer_gone(wl_resource* r) { FakeCompositorAccess::record(r, "pointer destroyed"); }
void keyboard_gone(wl_resource* r) { FakeCompositorAccess::record(r, "keyboard destroyed"); }
const struct zwlr_virtual_pointer_v1_interface POINTER_IMPL = {
    pointer_motion, pointer_motion_absolute, pointer_button,        pointer_axis,   pointer_frame,
    pointer_axis_source, pointer_axis_stop, pointer_axis_discrete, destroy_resource};

void pointer_manager_create(wl_client* client, wl_resource* manager, wl_resource*, std::uint32_t id) {
  wl_resource* pointer =
      wl_resource_create(client, &zwlr_virtual_pointer_v1_interface, wl_resource_get_version(manager), id);
  wl_resource_set_implementation(pointer, &POINTER_IMPL, wl_resource_get_user_data(manager), pointer_gone);
  FakeCompositorAccess::record(manager, "create_virtual_pointer");
}
const struct zwlr_virtual_pointer_manager_v1_interface POINTER_MANAGER_IMPL = {pointer_manager_create};
void bind_pointer_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &zwlr_virtual_pointer_manager_v1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &POINTER_MANAGER_IMPL, data, nullptr);
}

void keyboard_keymap(wl_client*, wl_resource* r, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  std::string bytes;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  char name[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = ::readlink(link.c_str(), name, sizeof name - 1);
  ::close(fd);
  FakeCompositorAccess::keep_keymap(r, std::move(bytes), len > 0 ? std::string(name, static_cast<std::size_t>(len)) : "");
  FakeCompositorAccess::record(r, fmt::format("keymap {} {}", format, size));
}
void keyboard_key(wl_client*, wl_resource* r, std::uint32_t time, std::uint32_t key, std::uint32_t state) {
  FakeCompositorAccess::record(r, fmt::format("key {} {}", key, state), time);
}
void keyboard_modifiers(wl_client*, wl_resource* r, std::uint32_t depressed, std::uint32_t latched,
                        std::uint32_t locked, std::uint32_t group) {
  FakeCompositorAccess::record(r, fmt::format("modifiers {} {} {} {}", depressed, latched, locked, group));
}
const struct zwp_virtual_keyboard_v1_interface KEYBOARD_IMPL = {keyboard_keymap, keyboard_key, keyboard_modifiers,
                                                                 destroy_resource};

void keyboard_manager_create(wl_client* client, wl_resource* manager, wl_resource*, std::uint32_t id) {
  wl_resource* keyboard = wl_resource_create(client, &zwp_virtual_keyboard_v1_interface, 1, id);
  wl_resource_set_implementation(keyboard, &KEYBOARD_IMPL, wl_resource_get_user_data(manager), keyboard_gone);
  FakeCompositorAccess::record(manager, "create_virtual_keyboard");
}
const struct zwp_virtual_keyboard_manager_v1_interface KEYBOARD_MANAGER_IMPL = {keyboard_manager_create};
void bind_keyboard_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &zwp_virtual_keyboard_manager_v1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &KEYBOARD_MANAGER_IMPL, data, nullptr);
}

wl_resource* new_offer(wl_resource* device) {
  wl_resource* offer = wl_resource_create(wl_resource_get_client(device), &zwlr_data_control_offer_v1_interface,
                                          1, 0);
  wl_resource_set_implementation(offer, &OFFER_IMPL, nullptr, nullptr);
  zwlr_data_control_device_v1_send_data_offer(device, offer);
  zwlr_data_control_offer_v1_send_offer(offer, "text/plain");
  return offer;
}

}  // namespace

std::expected<std::unique_ptr<FakeCompositor>, std::string> FakeCompositor::start(Options options) {
  auto c = std::unique_ptr<FakeCompositor>(new FakeCompositor());
  c->options_ = options;
  char dir[] = "/tmp/quorbel-wl-XXXXXX";
  if (!mkdtemp(dir)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  c->dir_ = dir;
  c->socket_ = c->dir_ + "/wayland-0";
  c->display_ = wl_display_create();
  if (!c->display_) return std::unexpected(std::string("wl_display_create failed"));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, c->socket_.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    return std::unexpected(std::string("can't listen on ") + c->socket_ + ": " + std::strerror(errno));
  }
  if (wl_display_add_socket_fd(c->display_, fd) != 0) return std::unexpected(std::string("add_socket_fd failed"));

  if (options.seat) wl_global_create(c->display_, &wl_seat_interface, 7, nullptr, bind_seat);
  if (options.data_control) {
    wl_global_create(c->display_, &zwlr_data_control_manager_v1_interface, 2, c.get(), bind_manager);
  }
  if (options.ext_data_control) wl_global_create(c->display_, &ext_data_control_manager_v1_interface, 1, nullptr, bind_ext);
  if (options.virtual_pointer) {
    wl_global_create(c->display_, &zwlr_virtual_pointer_manager_v1_interface, 2, c.get(), bind_pointer_manager);
  }
  if (options.virtual_keyboard) {
    wl_global_create(c->display_, &zwp_virtual_keyboard_manager_v1_interface, 1, c.get(), bind_keyboard_manager);
  }
  c->thread_ = std::thread([p = c.get()] { p->loop(); });
  return c;
}

FakeCompositor::~FakeCompositor() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (display_) {
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void FakeCompositor::loop() {
  wl_event_loop* events = wl_display_get_event_loop(display_);
  while (!stop_.load()) {
    wl_event_loop_dispatch(events, 10);
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    wl_display_flush_clients(display_);
  }
}

void FakeCompositor::run(std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back([body = std::move(body), done] {
      body();
      done->set_value();
    });
  }
  finished.wait_for(std::chrono::seconds(5));
}

int FakeCompositor::devices() {
  int n = 0;
  run([&] { n = static_cast<int>(device_list_.size()); });
  return n;
}

void FakeCompositor::send_selection(bool with_offer) {
  run([&] {
    for (wl_resource* device : device_list_) {
      zwlr_data_control_device_v1_send_selection(device, with_offer ? new_offer(device) : nullptr);
    }
  });
}

void FakeCompositor::send_primary_selection() {
  run([&] {
    for (wl_resource* device : device_list_) {
      if (wl_resource_get_version(device) >= 2) {
        zwlr_data_control_device_v1_send_primary_selection(device, new_offer(device));
      }
    }
  });
}

void FakeCompositor::send_finished() {
  run([&] {
    for (wl_resource* device : device_list_) zwlr_data_control_device_v1_send_finished(device);
  });
}

void FakeCompositor::record(std::string request, std::optional<std::uint32_t> time) {
  {
    std::lock_guard lock(input_mutex_);
    input_.push_back(std::move(request));
    if (time) times_.push_back(*time);
  }
  input_changed_.notify_all();
}

std::vector<std::string> FakeCompositor::input_requests() {
  std::lock_guard lock(input_mutex_);
  return input_;
}

std::vector<std::uint32_t> FakeCompositor::input_times() {
  std::lock_guard lock(input_mutex_);
  return times_;
}

bool FakeCompositor::wait_for_input(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(input_mutex_);
  return input_changed_.wait_for(lock, bound, [&] { return input_.size() >= count; });
}

void FakeCompositor::clear_input() {
  std::lock_guard lock(input_mutex_);
  input_.clear();
  times_.clear();
}

std::string FakeCompositor::keymap() {
  std::lock_guard lock(input_mutex_);
  return keymap_;
}

std::string FakeCompositor::keymap_file_name() {
  std::lock_guard lock(input_mutex_);
  return keymap_name_;
}

void FakeCompositor::stall(std::chrono::milliseconds how_long) {
  std::lock_guard lock(mutex_);
  jobs_.emplace_back([how_long] { std::this_thread::sleep_for(how_long); });
}

}  // namespace quorbel::testing
