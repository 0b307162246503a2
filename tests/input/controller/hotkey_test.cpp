#include "input/controller/hotkey.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbel::input {
namespace {

using Kind = KeyOutcome::Kind;
using Bindings = std::vector<std::pair<std::vector<std::uint16_t>, HotkeyAction>>;

TEST(HotkeyAction, DebugForm) {
  EXPECT_EQ(HotkeyAction::local().debug(), "Local");
  EXPECT_EQ(HotkeyAction::cycle().debug(), "Cycle");
  EXPECT_EQ(HotkeyAction::target("kvm-0a1b2c3d").debug(), "Target(\"kvm-0a1b2c3d\")");
}

// One step of a scripted key sequence and what the tracker must answer.
struct Step {
  std::uint16_t code;
  bool pressed;
  Kind kind;
  std::string fired = {};  // debug form of the fired action
};

struct Script {
  std::string name;
  Bindings bindings;
  std::vector<Step> steps;
};

const Bindings kDefault = {{{29, 56, 1}, HotkeyAction::local()}};

std::vector<Script> scripts() {
  return {
      {"default chord fires on Esc, swallows its repeats and release",
       kDefault,
       {{29, true, Kind::Pass},
        {56, true, Kind::Pass},
        {1, true, Kind::Fire, "Local"},
        {1, true, Kind::Swallow},
        {1, true, Kind::Swallow},
        {1, false, Kind::Swallow},
        {56, false, Kind::Pass},
        {29, false, Kind::Pass}}},
      {"right-hand modifiers fire a chord stored with the left ones",
       kDefault,
       {{97, true, Kind::Pass}, {100, true, Kind::Pass}, {1, true, Kind::Fire, "Local"}}},
      {"a target binding equal to the local one wins as the later binding",
       {{{29, 56, 1}, HotkeyAction::local()}, {{1, 56, 29}, HotkeyAction::target("b")}},
       {{29, true, Kind::Pass}, {56, true, Kind::Pass}, {1, true, Kind::Fire, "Target(\"b\")"}}},
      {"the most keys win: three-key chord with Alt down",
       {{{29, 56, 30}, HotkeyAction::target("three")}, {{29, 30}, HotkeyAction::target("two")}},
       {{29, true, Kind::Pass}, {56, true, Kind::Pass}, {30, true, Kind::Fire, "Target(\"three\")"}}},
      {"the most keys win: two-key chord with only Ctrl down",
       {{{29, 56, 30}, HotkeyAction::target("three")}, {{29, 30}, HotkeyAction::target("two")}},
       {{29, true, Kind::Pass}, {30, true, Kind::Fire, "Target(\"two\")"}}},
      {"a one-key binding fires alone, the three-key one with its modifiers",
       {{{1}, HotkeyAction::cycle()}, {{29, 56, 1}, HotkeyAction::local()}},
       {{1, true, Kind::Fire, "Cycle"},
        {1, false, Kind::Swallow},
        {29, true, Kind::Pass},
        {56, true, Kind::Pass},
        {1, true, Kind::Fire, "Local"}}},
      {"releasing right Ctrl keeps Ctrl down while left Ctrl is held",
       kDefault,
       {{29, true, Kind::Pass},
        {97, true, Kind::Pass},
        {97, false, Kind::Pass},
        {56, true, Kind::Pass},
        {1, true, Kind::Fire, "Local"}}},
      {"a chord does not fire once its modifier is released",
       kDefault,
       {{29, true, Kind::Pass}, {56, true, Kind::Pass}, {29, false, Kind::Pass}, {1, true, Kind::Pass}}},
      {"an auto-repeat of an ordinary key is a repeat",
       kDefault,
       {{30, true, Kind::Pass}, {30, true, Kind::Repeat}, {30, true, Kind::Repeat}, {30, false, Kind::Pass}}},
      {"a release never seen pressed passes",
       kDefault,
       {{44, false, Kind::Pass}, {29, true, Kind::Pass}, {56, true, Kind::Pass}, {1, true, Kind::Fire, "Local"}}},
      {"a binding fires on the press of its own key only, never on a release",
       {{{29, 30}, HotkeyAction::local()}},
       {{29, true, Kind::Pass},
        {30, true, Kind::Fire, "Local"},
        {44, true, Kind::Pass},
        {44, false, Kind::Pass},
        {30, false, Kind::Swallow},
        {29, false, Kind::Pass}}},
      {"holding the chord and pressing its last key again fires again",
       kDefault,
       {{29, true, Kind::Pass},
        {56, true, Kind::Pass},
        {1, true, Kind::Fire, "Local"},
        {1, false, Kind::Swallow},
        {1, true, Kind::Fire, "Local"},
        {1, false, Kind::Swallow}}},
      {"pressing a modifier last completes the chord too",
       kDefault,
       {{1, true, Kind::Pass}, {56, true, Kind::Pass}, {29, true, Kind::Fire, "Local"}, {1, false, Kind::Pass},
        {29, false, Kind::Swallow}}},
  };
}

TEST(KeyTracker, ScriptedSequences) {
  for (const auto& script : scripts()) {
    SCOPED_TRACE(script.name);
    KeyTracker tracker;
    tracker.set_bindings(script.bindings);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const auto& step = script.steps[i];
      const auto outcome = tracker.on_key(step.code, step.pressed);
      EXPECT_EQ(outcome.kind, step.kind) << "step " << i << " code " << step.code;
      if (step.kind == Kind::Fire && outcome.kind == Kind::Fire) {
        EXPECT_EQ(outcome.action.debug(), step.fired) << "step " << i;
      }
    }
  }
}

TEST(KeyTracker, RepeatLeavesKeySetsUnchanged) {
  KeyTracker tracker;
  tracker.set_bindings(kDefault);
  tracker.on_key(29, true);
  tracker.on_key(97, true);
  const auto down = tracker.down();
  const auto held = tracker.held();
  EXPECT_EQ(tracker.on_key(97, true).kind, Kind::Repeat);
  EXPECT_EQ(tracker.down(), down);
  EXPECT_EQ(tracker.held(), held);
  EXPECT_TRUE(tracker.swallowed().empty());
}

TEST(KeyTracker, ResetForgetsHeldKeys) {
  KeyTracker tracker;
  tracker.set_bindings(kDefault);
  tracker.on_key(29, true);
  tracker.on_key(56, true);
  EXPECT_EQ(tracker.on_key(1, true).kind, Kind::Fire);
  tracker.reset();
  EXPECT_TRUE(tracker.held().empty());
  EXPECT_TRUE(tracker.down().empty());
  EXPECT_TRUE(tracker.swallowed().empty());
  ASSERT_EQ(tracker.bindings().size(), 1u);
  // The releases of keys still physically held pass; the swallowed key's too.
  EXPECT_EQ(tracker.on_key(1, false).kind, Kind::Pass);
  EXPECT_EQ(tracker.on_key(56, false).kind, Kind::Pass);
  // A key held through the reset is a new press next time, not a repeat.
  EXPECT_EQ(tracker.on_key(29, true).kind, Kind::Pass);
  EXPECT_EQ(tracker.held().size(), 1u);
}

TEST(KeyTracker, SetBindingsDropsEmptyListsNormalisesAndKeepsOrder) {
  KeyTracker tracker;
  tracker.on_key(29, true);
  tracker.set_bindings({{{29, 97, 1}, HotkeyAction::local()},
                        {{}, HotkeyAction::cycle()},
                        {{}, HotkeyAction::target("no-hotkey")},
                        {{100, 2}, HotkeyAction::target("a")}});
  ASSERT_EQ(tracker.bindings().size(), 2u);
  EXPECT_EQ(tracker.bindings()[0].keys, (std::set<std::uint16_t>{1, 29}));
  EXPECT_TRUE(tracker.bindings()[0].action.is_local());
  EXPECT_EQ(tracker.bindings()[1].keys, (std::set<std::uint16_t>{2, 56}));
  EXPECT_EQ(*tracker.bindings()[1].action.target_id(), "a");
  // Replacing the bindings keeps the record of keys down: Ctrl (pressed before) still counts.
  EXPECT_EQ(tracker.on_key(1, true).kind, Kind::Fire);
}

}  // namespace
}  // namespace quorbel::input
