#pragma once
// wev, the Wayland event viewer, as the window that injected input lands in: it runs as a
// client of the test's compositor (it is the only window, so it has the focus) and what
// it prints is turned into short event texts, in order:
//   "key <sym> pressed" / "key <sym> released"   (the keysym name the client sees)
//   "button <code> pressed" / "button <code> released"
//   "motion"
//   "axis <0|1> <discrete steps>"                (from the discrete axis lines)
//
//   if (auto why = WevWindow::missing()) GTEST_SKIP() << *why;
//   auto wev = WevWindow::start(sway->socket());
//   ASSERT_TRUE((*wev)->wait_for_keyboard());

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorbel::testing {

class WevWindow {
 public:
  // Why wev cannot run here, nothing when it can.
  static std::optional<std::string> missing();
  static std::expected<std::unique_ptr<WevWindow>, std::string> start(const std::string& wayland_socket);
  ~WevWindow();
  WevWindow(const WevWindow&) = delete;
  WevWindow& operator=(const WevWindow&) = delete;

  // Waits until the window has the keyboard focus (which needs a keyboard on the seat),
  // or the pointer (which also needs the pointer over the window).
  bool wait_for_keyboard(std::chrono::milliseconds bound = std::chrono::seconds(10));
  bool wait_for_pointer(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // The events so far, and waits for their number to reach count.
  std::vector<std::string> events();
  bool wait_for_events(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Waits until no event arrived for `quiet` (at most bound in all).
  bool wait_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                  std::chrono::milliseconds bound = std::chrono::seconds(10));
  void clear();
  // Everything wev printed, for failure messages.
  std::string output();

  // One printed line turned into an event (nothing for lines that are not events); a key
  // line is remembered until its sym line follows.
  static std::optional<std::string> parse(std::string_view line, std::optional<std::string>& pending_key);

 private:
  WevWindow() = default;
  void read_loop();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
  std::vector<std::string> events_;
  bool keyboard_focus_ = false, pointer_focus_ = false;
  std::string pointer_object_;
};

}  // namespace quorbel::testing
