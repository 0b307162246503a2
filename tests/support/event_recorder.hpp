#pragma once
// A CaptureCallback for tests of the capture backends: records every event it is given
// (as describe() text, in order) and answers a settable value.
//
//   auto rec = std::make_shared<EventRecorder>();
//   auto cap = SomeCapture::start(rec->callback(), flag ...);
//   ASSERT_TRUE(rec->wait_count(2));  EXPECT_EQ(rec->events(), ...);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input/capture/capture.hpp"

namespace quorbel::testing {

class EventRecorder : public std::enable_shared_from_this<EventRecorder> {
 public:
  input::capture::CaptureCallback callback() {
    return [self = shared_from_this()](const input::capture::CapturedEvent& e) {
      {
        std::lock_guard lock(self->mutex_);
        self->events_.push_back(input::capture::describe(e));
      }
      self->changed_.notify_all();
      return self->answer.load();
    };
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until at least n events were recorded.
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

  std::atomic<bool> answer{false};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace quorbel::testing
