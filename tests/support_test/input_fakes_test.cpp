// The fakes other input tests stand on: they must behave as the interfaces promise.
#include <gtest/gtest.h>

#include <thread>

#include "support/recording_emulator.hpp"
#include "support/scripted_capture.hpp"

using namespace std::chrono_literals;
using quorbel::input::capture::CapturedEvent;
using quorbel::input::capture::make_grab_flag;
using quorbel::testing::EmulatorCall;
using quorbel::testing::EmulatorRecord;
using quorbel::testing::RecordingEmulatorFactory;
using quorbel::testing::ScriptedCaptureState;
using quorbel::testing::scripted_capture_factory;

TEST(ScriptedCapture, DeliversInOrderAndFollowsTheGrabFlag) {
  auto state = std::make_shared<ScriptedCaptureState>();
  state->script({CapturedEvent::key(29, true), CapturedEvent::motion(1.5f, -2.0f)});
  auto grab = make_grab_flag();
  std::vector<CapturedEvent> seen;  // only touched on the capture thread until stop
  auto start = scripted_capture_factory(state);
  auto backend = start([&](const CapturedEvent& e) {
    seen.push_back(e);
    return e == CapturedEvent::key(29, true);
  }, grab);
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->name(), "evdev");
  ASSERT_TRUE(state->wait_delivered(2));
  grab->store(true);
  ASSERT_TRUE(state->wait_grab(true));
  state->push(CapturedEvent::button(272, true));
  ASSERT_TRUE(state->wait_delivered(3));
  grab->store(false);
  ASSERT_TRUE(state->wait_grab(false));
  (*backend)->stop();
  (*backend)->stop();
  backend->reset();
  EXPECT_EQ(state->stops(), 1) << "stopped and joined once";
  EXPECT_FALSE(state->running());

  EXPECT_EQ(seen, (std::vector<CapturedEvent>{CapturedEvent::key(29, true), CapturedEvent::motion(1.5f, -2.0f),
                                              CapturedEvent::button(272, true)}));
  auto deliveries = state->deliveries();
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_TRUE(deliveries[0].result);
  EXPECT_FALSE(deliveries[1].result);
  EXPECT_TRUE(deliveries[2].grabbed);
  EXPECT_EQ(state->grab_history(), (std::vector<bool>{false, true, false}));
}

TEST(ScriptedCapture, StartFailureThenEventsScriptedBeforeTheStart) {
  auto state = std::make_shared<ScriptedCaptureState>();
  state->fail_starts_with("No permission to read /dev/input (run the input setup)");
  auto start = scripted_capture_factory(state);
  auto failed = start([](const CapturedEvent&) { return false; }, make_grab_flag());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No permission to read /dev/input (run the input setup)");
  EXPECT_EQ(state->starts(), 0);

  state->fail_starts_with(std::nullopt);
  state->set_name("X11 (XInput2)");
  state->script({CapturedEvent::scroll(0, 120), CapturedEvent::key(1, false)});
  auto backend = start([](const CapturedEvent&) { return false; }, make_grab_flag());
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->name(), "X11 (XInput2)");
  ASSERT_TRUE(state->wait_delivered(2));
  EXPECT_EQ(CapturedEvent::key(1, false).value.index(), 3u);
  EXPECT_EQ(quorbel::input::capture::describe(CapturedEvent::key(1, false)), "key 1 up");
  EXPECT_EQ(quorbel::input::capture::describe(CapturedEvent::button(273, true)), "button 273 down");
}

TEST(RecordingEmulatorFactory, HandsOverTheContextAndFailsOnRequest) {
  auto record = std::make_shared<EmulatorRecord>();
  RecordingEmulatorFactory factory(record, "uinput");
  factory.fail_with("No way to inject input on this desktop (uinput: missing)");
  std::vector<std::string> tokens;
  auto create = factory.factory();
  auto failed = create({"saved-token", [&](std::string t) { tokens.push_back(std::move(t)); }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(factory.last_restore_token(), "saved-token");
  factory.last_token_callback()("new-token");
  EXPECT_EQ(tokens, (std::vector<std::string>{"new-token"}));

  factory.fail_with(std::nullopt);
  auto emulator = create({std::nullopt, {}});
  ASSERT_TRUE(emulator);
  EXPECT_EQ(factory.calls(), 2);
  EXPECT_EQ((*emulator)->name(), "uinput");
  std::thread other([&] { ASSERT_TRUE((*emulator)->scroll(0, -120)); });
  ASSERT_TRUE(record->wait_for_calls(1));
  other.join();
  EXPECT_EQ(record->calls(), (std::vector<EmulatorCall>{EmulatorCall::scroll(0, -120)}));
  EXPECT_FALSE(record->destroyed());
  emulator->reset();
  EXPECT_TRUE(record->destroyed());
}
