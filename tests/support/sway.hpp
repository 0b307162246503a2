#pragma once
// A headless sway compositor for tests: sway refuses to run as root, so it runs as the
// unprivileged uid 65534 with a runtime directory of its own; root clients (the test,
// wl-copy, wl-paste) reach it through the absolute socket path.
//
//   if (auto why = HeadlessSway::missing()) GTEST_SKIP() << *why;
//   auto sway = HeadlessSway::start();
//   ASSERT_TRUE(sway) << sway.error();
//   WAYLAND_DISPLAY = (*sway)->socket();

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quorbel::testing {

class HeadlessSway {
 public:
  // Why sway cannot run here (sway or setpriv missing), nothing when it can.
  static std::optional<std::string> missing();
  // Starts sway and returns once its Wayland socket accepts connections, or fails with
  // the end of its log.
  static std::expected<std::unique_ptr<HeadlessSway>, std::string> start();
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  // The absolute path of the Wayland socket, the value for WAYLAND_DISPLAY.
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  HeadlessSway() = default;
  std::string dir_, socket_, log_;
  pid_t pid_ = -1;
};

}  // namespace quorbel::testing
