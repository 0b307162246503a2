#pragma once
// A fake Wayland compositor on libwayland-server, for client code that must be tested
// against compositors that lack something: which globals it lists (a seat, the wlroots
// data-control manager, the standard one by name only) is chosen per test, and the test
// makes it send data-control events to every data device a client asked for.
//
//   FakeCompositor::Options options;
//   options.data_control = false;
//   auto compositor = FakeCompositor::start(options);
//   ASSERT_TRUE(compositor) << compositor.error();
//   env WAYLAND_DISPLAY = (*compositor)->socket();   // an absolute path
//
// The compositor runs its event loop on a thread of its own; every method is safe to call
// from the test thread and waits (boundedly) until the compositor thread has done it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_resource;

namespace quorbel::testing {

class FakeCompositor {
 public:
  struct Options {
    bool seat = true;
    bool data_control = true;       // zwlr_data_control_manager_v1 (version 2)
    bool ext_data_control = false;  // ext_data_control_manager_v1, listed by name only
  };

  static std::expected<std::unique_ptr<FakeCompositor>, std::string> start(Options options);
  ~FakeCompositor();
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  // The absolute socket path, the value for WAYLAND_DISPLAY.
  const std::string& socket() const { return socket_; }

  // Data devices clients have asked for so far.
  int devices();
  // To every data device: a new selection, with an offer of "text/plain" or none (a clear).
  void send_selection(bool with_offer);
  // To every data device of version 2: a new primary selection with an offer.
  void send_primary_selection();
  // To every data device: `finished` (the device is no longer valid).
  void send_finished();

 private:
  FakeCompositor() = default;
  void loop();
  // Runs body on the compositor thread and waits for it.
  void run(std::function<void()> body);

  Options options_;
  std::string dir_, socket_;
  wl_display* display_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
  std::vector<wl_resource*> device_list_;  // compositor thread only

  friend struct FakeCompositorAccess;
};

}  // namespace quorbel::testing
