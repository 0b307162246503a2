#pragma once
// Event devices for tests of evdev capture, behind the capture's device seam. Each node is
// an empty file in a private dev/input directory (so the real directory listing and the
// permission probe see it) and opens to a fake device whose descriptor is a real pipe, so
// the capture thread's poll sees input, hang-ups and errors. The test makes happen on cue
// what a kernel will not: failed opens, grabs and reads, POLLERR.
//
//   FakeEvdev fake;
//   auto kbd = fake.add(0, FakeEvdev::keyboard("kbd"));
//   auto cap = EvdevCapture::start(callback, flag, fake.source());
//   fake.send(kbd, {{1, 30, 1}, {0, 0, 0}});

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/capture/evdev.hpp"
#include "support/temp_dir.hpp"

namespace quorbel::testing {

namespace evdev = input::capture::evdev;

class FakeEvdev {
 public:
  struct Spec {
    std::optional<std::string> name;
    std::vector<std::uint16_t> keys;
    std::vector<std::uint16_t> rel;
    std::map<std::uint16_t, evdev::AbsInfo> abs;  // supported axes and their records
    bool abs_query_fails = false;
  };
  // Keys A..Z and space.
  static Spec keyboard(std::string name);
  // REL_X, REL_Y, the wheel (and the hi-res wheel when asked), left/right/middle.
  static Spec mouse(std::string name, bool hi_res);
  // ABS_X 0..x_max and ABS_Y 0..y_max with resolutions, BTN_LEFT, the tool and touch codes.
  static Spec touchpad(std::string name, std::int32_t x_max, std::int32_t y_max, std::int32_t res_x,
                       std::int32_t res_y);

  FakeEvdev();
  ~FakeEvdev();
  FakeEvdev(const FakeEvdev&) = delete;
  FakeEvdev& operator=(const FakeEvdev&) = delete;

  // The device root (its "input" directory holds the nodes).
  const std::filesystem::path& dev() const { return dir_.path(); }
  evdev::Source source(std::shared_ptr<const support::Clock> clock = support::steady_clock()) const;

  // Creates node eventN; gives its path as capture names it.
  std::string add(int number, Spec spec);
  // Deletes the node and hangs up the device opened on it (POLLHUP).
  void unplug(const std::string& path);

  void fail_opens(const std::string& path, std::optional<std::string> error);
  void fail_grabs(const std::string& path, std::optional<std::string> error);
  // The next read of the open device fails with the text.
  void fail_next_read(const std::string& path, std::string error);
  // The open device's descriptor starts to report POLLERR.
  void raise_pollerr(const std::string& path);

  // Writes the events into the open device in one write; false when it is not open.
  bool send(const std::string& path, const std::vector<evdev::InputEvent>& events);

  int opens(const std::string& path) const;
  bool is_open(const std::string& path) const;
  bool grabbed(const std::string& path) const;
  int grab_calls(const std::string& path) const;
  // Waits until the node was opened count times in all.
  bool wait_opens(const std::string& path, int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the node's grab state is value.
  bool wait_grabbed(const std::string& path, bool value, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Node;
  struct State;

 private:
  TempDir dir_;
  std::shared_ptr<State> state_;
};

}  // namespace quorbel::testing
