#include "scripted_capture.hpp"

namespace quorbel::testing {

void ScriptedCaptureState::script(std::vector<capture::CapturedEvent> events) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& e : events) pending_.push_back(e);
  changed_.notify_all();
}

void ScriptedCaptureState::push(capture::CapturedEvent event) { script({event}); }

void ScriptedCaptureState::fail_starts_with(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_error_ = std::move(error);
}

void ScriptedCaptureState::set_name(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

std::vector<ScriptedCaptureState::Delivery> ScriptedCaptureState::deliveries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_;
}

std::vector<bool> ScriptedCaptureState::grab_history() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return grab_history_;
}

bool ScriptedCaptureState::grabbed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return grabbed_;
}

int ScriptedCaptureState::starts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

int ScriptedCaptureState::stops() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stops_;
}

bool ScriptedCaptureState::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool ScriptedCaptureState::wait_delivered(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
}

bool ScriptedCaptureState::wait_grab(bool value, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !grab_history_.empty() && grabbed_ == value; });
}

ScriptedCapture::ScriptedCapture(std::shared_ptr<ScriptedCaptureState> state, capture::CaptureCallback callback,
                                 capture::GrabFlag grab)
    : state_(std::move(state)), callback_(std::move(callback)), grab_(std::move(grab)) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex_);
    name_ = state_->name_;
    state_->running_ = true;
    ++state_->starts_;
  }
  thread_ = std::thread([this] { run(); });
}

ScriptedCapture::~ScriptedCapture() { stop(); }

void ScriptedCapture::stop() {
  running_.exchange(false);
  if (!thread_.joinable()) return;
  {
    // Wake the pass that waits for events.
    std::lock_guard<std::mutex> lock(state_->mutex_);
    state_->changed_.notify_all();
  }
  thread_.join();
  std::lock_guard<std::mutex> lock(state_->mutex_);
  state_->running_ = false;
  ++state_->stops_;
  state_->changed_.notify_all();
}

void ScriptedCapture::run() {
  while (running_.load()) {
    bool grabbed = grab_->load();
    std::deque<capture::CapturedEvent> batch;
    {
      std::unique_lock<std::mutex> lock(state_->mutex_);
      if (state_->grab_history_.empty() || state_->grabbed_ != grabbed) state_->grab_history_.push_back(grabbed);
      state_->grabbed_ = grabbed;
      state_->changed_.notify_all();
      // Bounded wait, as a real capture polls its source for 20 ms.
      state_->changed_.wait_for(lock, std::chrono::milliseconds(20),
                                [&] { return !state_->pending_.empty() || !running_.load(); });
      batch.swap(state_->pending_);
    }
    // The callback runs without the state's lock, as a real capture holds no lock then.
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      if (!running_.load()) {
        // Not delivered: left, in order, for the next backend.
        std::lock_guard<std::mutex> lock(state_->mutex_);
        state_->pending_.insert(state_->pending_.begin(), it, batch.end());
        break;
      }
      const auto& event = *it;
      bool result = callback_(event);
      std::lock_guard<std::mutex> lock(state_->mutex_);
      state_->deliveries_.push_back({event, grabbed, result});
      state_->changed_.notify_all();
    }
  }
}

capture::CaptureFactory scripted_capture_factory(std::shared_ptr<ScriptedCaptureState> state) {
  return [state](capture::CaptureCallback callback,
                 capture::GrabFlag grab) -> std::expected<std::unique_ptr<capture::CaptureBackend>, std::string> {
    {
      std::lock_guard<std::mutex> lock(state->mutex_);
      if (state->start_error_) return std::unexpected(*state->start_error_);
    }
    return std::make_unique<ScriptedCapture>(state, std::move(callback), std::move(grab));
  };
}

}  // namespace quorbel::testing
