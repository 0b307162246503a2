#include "fake_compositor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>

#include "ext-data-control-stub-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"

namespace quorbel::testing {

struct FakeCompositorAccess {
  static std::vector<wl_resource*>& devices(FakeCompositor* c) { return c->device_list_; }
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

}  // namespace quorbel::testing
