#pragma once
// A recording Emulator for tests of the layers above injection. Every call lands, in
// order, in a shared EmulatorRecord that the test keeps after the emulator itself has
// been handed over (to a TrackedEmulator, a receiver, a factory). Thread-safe: the
// record may be read while another thread injects, and waited on.
//
//   auto record = std::make_shared<EmulatorRecord>();
//   TrackedEmulator tracked(std::make_unique<RecordingEmulator>(record));
//   record->fail_on(EmulatorCall::Kind::Key, "device gone");
//   ... EXPECT_EQ(record->calls(), (std::vector<EmulatorCall>{EmulatorCall::key(30, true)}));

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "input/emulation/emulation.hpp"

namespace quorbel::testing {

namespace emulation = input::emulation;

struct EmulatorCall {
  enum class Kind { Motion, Button, Scroll, Key, Text, Enter, Leave };
  Kind kind = Kind::Enter;
  std::uint16_t code = 0;  // Button, Key
  bool pressed = false;    // Button, Key
  float dx = 0, dy = 0;    // Motion, Scroll
  std::string text;        // Text

  static EmulatorCall motion(float dx, float dy) { return {Kind::Motion, 0, false, dx, dy, {}}; }
  static EmulatorCall button(std::uint16_t code, bool pressed) { return {Kind::Button, code, pressed, 0, 0, {}}; }
  static EmulatorCall scroll(float dx, float dy) { return {Kind::Scroll, 0, false, dx, dy, {}}; }
  static EmulatorCall key(std::uint16_t code, bool pressed) { return {Kind::Key, code, pressed, 0, 0, {}}; }
  static EmulatorCall text_of(std::string text) { return {Kind::Text, 0, false, 0, 0, std::move(text)}; }
  static EmulatorCall enter() { return {Kind::Enter, 0, false, 0, 0, {}}; }
  static EmulatorCall leave() { return {Kind::Leave, 0, false, 0, 0, {}}; }

  bool operator==(const EmulatorCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const EmulatorCall& call);

// What a RecordingEmulator saw, shared with the test.
class EmulatorRecord {
 public:
  // Every call so far, in order (failed calls included).
  std::vector<EmulatorCall> calls() const;
  // Only the calls of one kind.
  std::vector<EmulatorCall> calls_of(EmulatorCall::Kind kind) const;
  void clear();

  // From now on calls of this kind are recorded and then fail with the text; nullopt
  // makes them succeed again. Enter and leave cannot fail.
  void fail_on(EmulatorCall::Kind kind, std::optional<std::string> error);

  // Waits until at least count calls are recorded; false on timeout.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Whether the emulator has been destroyed (the layer above dropped it).
  bool destroyed() const;

  // Used by RecordingEmulator.
  emulation::Status record(EmulatorCall call);
  void mark_destroyed();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmulatorCall> calls_;
  std::map<EmulatorCall::Kind, std::string> failures_;
  bool destroyed_ = false;
};

class RecordingEmulator : public emulation::Emulator {
 public:
  explicit RecordingEmulator(std::shared_ptr<EmulatorRecord> record, std::string name = "Recording")
      : record_(std::move(record)), name_(std::move(name)) {}
  ~RecordingEmulator() override { record_->mark_destroyed(); }

  std::string_view name() const override { return name_; }
  emulation::Status motion(float dx, float dy) override { return record_->record(EmulatorCall::motion(dx, dy)); }
  emulation::Status button(std::uint16_t code, bool pressed) override {
    return record_->record(EmulatorCall::button(code, pressed));
  }
  emulation::Status scroll(float dx, float dy) override { return record_->record(EmulatorCall::scroll(dx, dy)); }
  emulation::Status key(std::uint16_t code, bool pressed) override {
    return record_->record(EmulatorCall::key(code, pressed));
  }
  emulation::Status text(std::string_view text) override {
    return record_->record(EmulatorCall::text_of(std::string(text)));
  }
  void enter() override { (void)record_->record(EmulatorCall::enter()); }
  void leave() override { (void)record_->record(EmulatorCall::leave()); }

 private:
  std::shared_ptr<EmulatorRecord> record_;
  std::string name_;
};

// An EmulatorFactory for the layers that open injection themselves. Each call records
// the context it was given, then fails with `error` when set, else (after `delay`)
// makes a RecordingEmulator on `record`. The test may call the stored restore-token
// callback to play the portal handing out a token.
class RecordingEmulatorFactory {
 public:
  explicit RecordingEmulatorFactory(std::shared_ptr<EmulatorRecord> record, std::string name = "Recording")
      : state_(std::make_shared<State>()) {
    state_->record = std::move(record);
    state_->name = std::move(name);
  }

  emulation::EmulatorFactory factory() const;

  void fail_with(std::optional<std::string> error);
  void set_delay(std::chrono::milliseconds delay);
  // How many times the factory ran, and the restore token of the latest call.
  int calls() const;
  std::optional<std::string> last_restore_token() const;
  // The restore-token callback of the latest call (empty before the first call).
  emulation::RestoreTokenCallback last_token_callback() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::shared_ptr<EmulatorRecord> record;
    std::string name;
    std::optional<std::string> error;
    std::chrono::milliseconds delay{0};
    int calls = 0;
    std::optional<std::string> restore_token;
    emulation::RestoreTokenCallback token_callback;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorbel::testing
