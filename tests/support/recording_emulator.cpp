#include "recording_emulator.hpp"

#include <thread>

namespace quorbel::testing {

std::ostream& operator<<(std::ostream& out, const EmulatorCall& call) {
  using K = EmulatorCall::Kind;
  switch (call.kind) {
    case K::Motion: return out << "motion(" << call.dx << "," << call.dy << ")";
    case K::Button: return out << "button(" << call.code << (call.pressed ? ",down)" : ",up)");
    case K::Scroll: return out << "scroll(" << call.dx << "," << call.dy << ")";
    case K::Key: return out << "key(" << call.code << (call.pressed ? ",down)" : ",up)");
    case K::Text: return out << "text(\"" << call.text << "\")";
    case K::Enter: return out << "enter";
    case K::Leave: return out << "leave";
  }
  return out;
}

std::vector<EmulatorCall> EmulatorRecord::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<EmulatorCall> EmulatorRecord::calls_of(EmulatorCall::Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<EmulatorCall> out;
  for (const auto& c : calls_) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

void EmulatorRecord::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void EmulatorRecord::fail_on(EmulatorCall::Kind kind, std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error) {
    failures_[kind] = std::move(*error);
  } else {
    failures_.erase(kind);
  }
}

bool EmulatorRecord::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

bool EmulatorRecord::destroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

emulation::Status EmulatorRecord::record(EmulatorCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto kind = call.kind;
  calls_.push_back(std::move(call));
  changed_.notify_all();
  if (auto it = failures_.find(kind); it != failures_.end()) return std::unexpected(it->second);
  return {};
}

void EmulatorRecord::mark_destroyed() {
  std::lock_guard<std::mutex> lock(mutex_);
  destroyed_ = true;
  changed_.notify_all();
}

emulation::EmulatorFactory RecordingEmulatorFactory::factory() const {
  return [state = state_](emulation::EmulationContext context)
             -> std::expected<std::unique_ptr<emulation::Emulator>, std::string> {
    std::optional<std::string> error;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->calls;
      state->restore_token = std::move(context.restore_token);
      state->token_callback = std::move(context.on_restore_token);
      error = state->error;
      delay = state->delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (error) return std::unexpected(*error);
    return std::make_unique<RecordingEmulator>(state->record, state->name);
  };
}

void RecordingEmulatorFactory::fail_with(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->error = std::move(error);
}

void RecordingEmulatorFactory::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->delay = delay;
}

int RecordingEmulatorFactory::calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

std::optional<std::string> RecordingEmulatorFactory::last_restore_token() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->restore_token;
}

emulation::RestoreTokenCallback RecordingEmulatorFactory::last_token_callback() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->token_callback;
}

}  // namespace quorbel::testing
