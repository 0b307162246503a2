#include "input/emulation/emulation.hpp"

#include <gtest/gtest.h>

#include "fixtures/fakes/recording_emulator.hpp"

using quorbel::input::emulation::TrackedEmulator;
using quorbel::testing::EmulatorCall;
using quorbel::testing::EmulatorRecord;
using quorbel::testing::RecordingEmulator;
using Calls = std::vector<EmulatorCall>;

namespace {

struct Tracked {
  std::shared_ptr<EmulatorRecord> record = std::make_shared<EmulatorRecord>();
  TrackedEmulator tracked{std::make_unique<RecordingEmulator>(record)};
};

}  // namespace

TEST(TrackedEmulator, OnlyChangesOfTheHeldSetReachTheEmulator) {
  Tracked t;
  EXPECT_TRUE(t.tracked.key(30, false)) << "release before any press";
  EXPECT_TRUE(t.tracked.key(30, true));
  EXPECT_TRUE(t.tracked.key(30, true)) << "repeated press swallowed";
  EXPECT_TRUE(t.tracked.key(30, false));
  EXPECT_TRUE(t.tracked.key(30, false)) << "second release swallowed";
  EXPECT_TRUE(t.tracked.button(272, true));
  EXPECT_TRUE(t.tracked.button(272, true));
  EXPECT_TRUE(t.tracked.button(273, false));
  EXPECT_EQ(t.record->calls(), (Calls{EmulatorCall::key(30, true), EmulatorCall::key(30, false),
                                      EmulatorCall::button(272, true)}));
  EXPECT_TRUE(t.tracked.held_keys().empty());
  EXPECT_EQ(t.tracked.held_buttons(), (std::set<std::uint16_t>{272}));
}

TEST(TrackedEmulator, FailedPressStillCountsAsHeld) {
  Tracked t;
  t.record->fail_on(EmulatorCall::Kind::Key, "device gone");
  auto pressed = t.tracked.key(42, true);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error(), "device gone");
  t.record->fail_on(EmulatorCall::Kind::Key, std::nullopt);
  EXPECT_TRUE(t.tracked.key(42, false));
  EXPECT_EQ(t.record->calls(), (Calls{EmulatorCall::key(42, true), EmulatorCall::key(42, false)}));

  t.record->fail_on(EmulatorCall::Kind::Button, "no pointer");
  EXPECT_FALSE(t.tracked.button(274, true));
  EXPECT_FALSE(t.tracked.button(274, false)) << "the release reaches the emulator and its error comes back";
  EXPECT_TRUE(t.tracked.held_buttons().empty());
}

TEST(TrackedEmulator, LeaveReleasesButtonsThenKeysThenModifiers) {
  Tracked t;
  for (std::uint16_t b : {273, 272}) ASSERT_TRUE(t.tracked.button(b, true));
  for (std::uint16_t k : {42, 30, 29, 126, 97, 2}) ASSERT_TRUE(t.tracked.key(k, true));
  t.record->clear();
  // Errors during the releases are ignored and every release is still attempted.
  t.record->fail_on(EmulatorCall::Kind::Key, "stuck");
  t.tracked.leave();
  EXPECT_EQ(t.record->calls(),
            (Calls{EmulatorCall::button(272, false), EmulatorCall::button(273, false), EmulatorCall::key(2, false),
                   EmulatorCall::key(30, false), EmulatorCall::key(29, false), EmulatorCall::key(42, false),
                   EmulatorCall::key(97, false), EmulatorCall::key(126, false), EmulatorCall::leave()}));
  EXPECT_TRUE(t.tracked.held_keys().empty());
  EXPECT_TRUE(t.tracked.held_buttons().empty());

  t.record->clear();
  t.tracked.leave();
  EXPECT_EQ(t.record->calls(), (Calls{EmulatorCall::leave()})) << "nothing held: only the notification";
}

TEST(TrackedEmulator, DirectCallsLeaveTheSetsAlone) {
  Tracked t;
  ASSERT_TRUE(t.tracked.emulator->text("hi"));
  ASSERT_TRUE(t.tracked.emulator->key(30, true));
  t.tracked.leave();
  EXPECT_EQ(t.record->calls(), (Calls{EmulatorCall::text_of("hi"), EmulatorCall::key(30, true), EmulatorCall::leave()}));
  EXPECT_EQ(t.tracked.emulator->name(), "Recording");
}

TEST(Modifiers, ExactlyTheEightModifierKeys) {
  int count = 0;
  for (int code = 0; code < 65536; ++code) {
    if (quorbel::input::emulation::is_modifier(static_cast<std::uint16_t>(code))) ++count;
  }
  EXPECT_EQ(count, 8);
  for (std::uint16_t m : {29, 42, 54, 56, 97, 100, 125, 126}) EXPECT_TRUE(quorbel::input::emulation::is_modifier(m));
}
