#pragma once
// A scripted CaptureBackend for tests of the controlling side. Like a real capture it
// runs one thread that, on every pass, reads the grab flag and then hands each waiting
// event to the callback, in order, one at a time. Events come from a script given at
// start and from push() at any time; the test keeps a shared ScriptedCaptureState that
// outlives the backend and records what happened:
//
//   auto state = std::make_shared<ScriptedCaptureState>();
//   state->script({CapturedEvent::key(29, true), CapturedEvent::key(1, true)});
//   CaptureFactory start = scripted_capture_factory(state);   // hand to the controller
//   ... state->wait_delivered(2); EXPECT_TRUE(state->grab_history().back());

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/capture/capture.hpp"

namespace quorbel::testing {

namespace capture = input::capture;

class ScriptedCaptureState {
 public:
  struct Delivery {
    capture::CapturedEvent event;
    bool grabbed = false;  // the grab flag as read in the pass that delivered the event
    bool result = false;   // what the callback returned
  };

  // Events for the next backend to deliver (queued behind anything already waiting).
  void script(std::vector<capture::CapturedEvent> events);
  // One more event for the running backend (or the next one).
  void push(capture::CapturedEvent event);

  // Makes the next starts fail with the text (nullopt: succeed again).
  void fail_starts_with(std::optional<std::string> error);
  // The name the next backends report ("evdev" unless changed).
  void set_name(std::string name);

  std::vector<Delivery> deliveries() const;
  // Every value of the grab flag seen, once per change, starting with the first read.
  std::vector<bool> grab_history() const;
  // The grab flag as last read; false before the first pass.
  bool grabbed() const;
  int starts() const;  // successful starts
  int stops() const;   // threads stopped and joined
  bool running() const;

  // Waits until count events were delivered in all (false on timeout).
  bool wait_delivered(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the grab flag has been read as value (false on timeout).
  bool wait_grab(bool value, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  friend class ScriptedCapture;
  friend capture::CaptureFactory scripted_capture_factory(std::shared_ptr<ScriptedCaptureState> state);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<capture::CapturedEvent> pending_;
  std::vector<Delivery> deliveries_;
  std::vector<bool> grab_history_;
  bool grabbed_ = false;
  std::optional<std::string> start_error_;
  std::string name_ = "evdev";
  int starts_ = 0;
  int stops_ = 0;
  bool running_ = false;
};

class ScriptedCapture : public capture::CaptureBackend {
 public:
  ScriptedCapture(std::shared_ptr<ScriptedCaptureState> state, capture::CaptureCallback callback,
                  capture::GrabFlag grab);
  ~ScriptedCapture() override;

  std::string_view name() const override { return name_; }
  void stop() override;

 private:
  void run();

  std::shared_ptr<ScriptedCaptureState> state_;
  capture::CaptureCallback callback_;
  capture::GrabFlag grab_;
  std::string name_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A CaptureFactory that starts ScriptedCapture backends on the shared state.
capture::CaptureFactory scripted_capture_factory(std::shared_ptr<ScriptedCaptureState> state);

}  // namespace quorbel::testing
