#pragma once
// Watches what an X server's core devices do: XInput2 raw key, button and motion events
// selected on the root window of a display (all master devices), read on a thread of its
// own. Tests of injection check with it what reached the server, in order.
//
//   auto listener = RawEventListener::start((*x)->display());
//   ASSERT_TRUE(listener) << listener.error();
//   ... inject ...
//   ASSERT_TRUE((*listener)->wait_for_count(4));
//   EXPECT_EQ((*listener)->keys(), (std::vector<RawEvent>{RawEvent::key(38, true), ...}));
//
// Raw key details are X keycodes (Linux code + 8); button details are X buttons.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace quorbel::testing {

struct RawEvent {
  enum class Kind { KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion };
  Kind kind = Kind::Motion;
  std::uint32_t detail = 0;  // keycode or button; 0 for motion

  static RawEvent key(std::uint32_t keycode, bool pressed) {
    return {pressed ? Kind::KeyPress : Kind::KeyRelease, keycode};
  }
  static RawEvent button(std::uint32_t number, bool pressed) {
    return {pressed ? Kind::ButtonPress : Kind::ButtonRelease, number};
  }
  static RawEvent motion() { return {Kind::Motion, 0}; }
  bool operator==(const RawEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RawEvent& event);

class RawEventListener {
 public:
  // Connects, asks for XInput 2.2, selects the raw events and starts reading. Once it
  // returns, every later event of the server is seen.
  static std::expected<std::unique_ptr<RawEventListener>, std::string> start(const std::string& display);
  ~RawEventListener();
  RawEventListener(const RawEventListener&) = delete;
  RawEventListener& operator=(const RawEventListener&) = delete;

  std::vector<RawEvent> events() const;
  // Only key events, only button events.
  std::vector<RawEvent> keys() const;
  std::vector<RawEvent> buttons() const;
  void clear();
  // Waits until at least count events have been seen; false on timeout.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until no event has come for quiet (the server has sent all it will); false when
  // events keep coming past timeout.
  bool wait_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200),
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  RawEventListener() = default;
  void run();

  xcb_connection_t* connection_ = nullptr;
  std::uint8_t opcode_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RawEvent> events_;
  std::chrono::steady_clock::time_point last_event_ = std::chrono::steady_clock::now();
};

}  // namespace quorbel::testing
