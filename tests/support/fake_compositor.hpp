#pragma once
// A fake Wayland compositor on libwayland-server, for client code that must be tested
// against compositors that lack something: which globals it lists (a seat, the wlroots
// data-control manager, the standard one by name only, the virtual pointer and keyboard
// managers) is chosen per test, and the test makes it send data-control events to every
// data device a client asked for. What clients ask of virtual pointers and keyboards is
// recorded in order, as text.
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
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    bool virtual_pointer = false;   // zwlr_virtual_pointer_manager_v1 (version 2)
    bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1 (version 1)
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

  // Requests on virtual pointers and keyboards so far, one text each with its arguments
  // (times apart): "motion 5 7", "button 272 1", "frame", "axis_source 0",
  // "axis_discrete 0 -15 -1", "keymap 1 <size>", "key 42 1", "modifiers 1 0 0 0",
  // "create_virtual_pointer", "create_virtual_keyboard", and "pointer destroyed" /
  // "keyboard destroyed" when a device goes (by request or with its client).
  std::vector<std::string> input_requests();
  // The time argument of each timed request, in order.
  std::vector<std::uint32_t> input_times();
  // Waits (at most bound) until `count` requests were recorded; false when they were not.
  bool wait_for_input(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(5));
  void clear_input();
  // The bytes of the last keymap file a keyboard was given, and the name that file had.
  std::string keymap();
  std::string keymap_file_name();
  // Stalls the compositor thread (nothing read, nothing dispatched) for a while.
  void stall(std::chrono::milliseconds how_long);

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

  std::mutex input_mutex_;
  std::condition_variable input_changed_;
  std::vector<std::string> input_;
  std::vector<std::uint32_t> times_;
  std::string keymap_, keymap_name_;
  void record(std::string request, std::optional<std::uint32_t> time = std::nullopt);

  friend struct FakeCompositorAccess;
};

}  // namespace quorbel::testing
