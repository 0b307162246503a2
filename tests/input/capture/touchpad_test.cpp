// The touchpad's gestures on a manual clock: taps by finger count, time and travel; motion
// and scrolling per millimetre; physical clicks with more fingers; reports before the
// position is known; and position jumps across the whole 32-bit range.

#include "input/capture/touchpad.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quorbel::input::capture {
namespace {

using namespace std::chrono_literals;

class TouchpadTest : public ::testing::Test {
 protected:
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  Touchpad pad{40.0f, 40.0f, clock};
  std::vector<CapturedEvent> out;

  void key(std::uint16_t code, std::int32_t value) { pad.key(code, value, out); }
  void at(std::int32_t x, std::int32_t y) {
    pad.set_x(x);
    pad.set_y(y);
    pad.sync(out);
  }
  // Touch down with n fingers at (x, y); the first report after a count change moves nothing.
  void touch(int fingers, std::int32_t x = 1000, std::int32_t y = 1000) {
    key(BTN_TOUCH, 1);
    key(tool(fingers), 1);
    at(x, y);
  }
  void lift(int fingers) {
    key(tool(fingers), 0);
    key(BTN_TOUCH, 0);
    pad.sync(out);
  }
  static std::uint16_t tool(int fingers) {
    return fingers == 1 ? BTN_TOOL_FINGER
                        : fingers == 2 ? BTN_TOOL_DOUBLETAP : BTN_TOOL_TRIPLETAP;
  }
  std::vector<std::string> described() const {
    std::vector<std::string> text;
    for (const auto& e : out) text.push_back(describe(e));
    return text;
  }
  float sum_scroll_dy() const {
    float sum = 0;
    for (const auto& e : out) {
      if (auto* s = std::get_if<CapturedEvent::Scroll>(&e.value)) sum += s->dy;
    }
    return sum;
  }
};

TEST_F(TouchpadTest, OneFingerTapAfterItsMotionClicksLeft) {
  touch(1);
  clock->advance(50ms);
  at(1040, 1000);  // 1 mm at 40 units/mm
  clock->advance(50ms);
  lift(1);
  EXPECT_EQ(described(), (std::vector<std::string>{"motion 5,0", "button 272 down", "button 272 up"}));
}

TEST_F(TouchpadTest, TapButtonFollowsTheMostFingersSeen) {
  struct Case {
    int fingers;
    std::string button;
  };
  for (const auto& c : {Case{2, "273"}, Case{3, "274"}}) {
    out.clear();
    touch(c.fingers);
    clock->advance(100ms);
    lift(c.fingers);
    EXPECT_EQ(described(), (std::vector<std::string>{"button " + c.button + " down", "button " + c.button + " up"}))
        << c.fingers << " fingers";
  }
}

TEST_F(TouchpadTest, NoTapWhenTooLongTooFarHeldOrNeverTouched) {
  // Exactly 180 ms still taps; 181 ms does not.
  touch(1);
  clock->advance(180ms);
  lift(1);
  EXPECT_EQ(out.size(), 2u);

  out.clear();
  touch(1);
  clock->advance(181ms);
  lift(1);
  EXPECT_TRUE(out.empty()) << testing::PrintToString(described());

  out.clear();
  touch(1);
  at(1100, 1000);  // 2.5 mm
  lift(1);
  EXPECT_EQ(described(), (std::vector<std::string>{"motion 12.5,0"}));

  // The touch ends while the physical button is still held.
  out.clear();
  touch(1);
  key(BTN_LEFT, 1);
  lift(1);
  EXPECT_EQ(described(), (std::vector<std::string>{"button 272 down"}));
  key(BTN_LEFT, 0);
  EXPECT_EQ(described().back(), "button 272 up");

  // BTN_TOUCH up with no down before it.
  Touchpad fresh(40, 40, clock);
  std::vector<CapturedEvent> none;
  fresh.key(BTN_TOUCH, 0, none);
  EXPECT_TRUE(none.empty());
}

TEST_F(TouchpadTest, PhysicalClickWithTwoFingersIsRightUntilItsRelease) {
  key(BTN_TOOL_DOUBLETAP, 1);
  key(BTN_LEFT, 1);
  key(BTN_TOOL_DOUBLETAP, 0);  // the count changes before the release
  key(BTN_LEFT, 0);
  EXPECT_EQ(described(), (std::vector<std::string>{"button 273 down", "button 273 up"}));

  out.clear();
  key(BTN_TOOL_TRIPLETAP, 1);
  key(BTN_LEFT, 1);
  key(BTN_LEFT, 0);
  EXPECT_EQ(described(), (std::vector<std::string>{"button 274 down", "button 274 up"}));
  // A release with nothing pressed passes nothing on.
  out.clear();
  key(BTN_RIGHT, 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(TouchpadTest, TwoFingersEightMillimetresDownScrollOneNotchDown) {
  touch(2, 1000, 1000);
  for (int step = 1; step <= 8; ++step) at(1000, 1000 + step * 40);
  EXPECT_FLOAT_EQ(sum_scroll_dy(), -120.0f);
  // Moving right scrolls right.
  out.clear();
  at(1040, 1320);
  EXPECT_EQ(described(), (std::vector<std::string>{"scroll 15,-0"}));
}

TEST_F(TouchpadTest, FingerJoiningMidStrokeSkipsTheChangingReport) {
  touch(1);
  at(1040, 1000);
  ASSERT_EQ(described(), (std::vector<std::string>{"motion 5,0"}));
  out.clear();
  key(BTN_TOOL_FINGER, 0);
  key(BTN_TOOL_DOUBLETAP, 1);
  at(1080, 1000);  // count changed: nothing
  EXPECT_TRUE(out.empty());
  at(1120, 1000);  // scrolling from the next report
  EXPECT_EQ(described(), (std::vector<std::string>{"scroll 15,-0"}));
  // Three fingers move nothing at all.
  out.clear();
  key(BTN_TOOL_DOUBLETAP, 0);
  key(BTN_TOOL_TRIPLETAP, 1);
  at(1160, 1000);
  at(1200, 1040);
  EXPECT_TRUE(out.empty());
}

TEST_F(TouchpadTest, NothingBeforeBothAxesAreKnown) {
  key(BTN_TOUCH, 1);
  key(BTN_TOOL_FINGER, 1);
  pad.set_x(100);
  pad.sync(out);
  pad.set_x(200);
  pad.sync(out);
  EXPECT_TRUE(out.empty());
  pad.set_y(100);
  pad.sync(out);  // first report with both: the start of the stroke
  pad.set_x(240);
  pad.sync(out);
  EXPECT_EQ(described(), (std::vector<std::string>{"motion 5,0"}));
}

TEST_F(TouchpadTest, JumpsAcrossTheWholeThirtyTwoBitRangeKeepTheirSign) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  Touchpad unit(1.0f, 1.0f, clock);
  std::vector<CapturedEvent> moves;
  unit.key(BTN_TOOL_FINGER, 1, moves);
  unit.set_x(lo);
  unit.set_y(hi);
  unit.sync(moves);
  unit.set_x(hi);
  unit.set_y(lo);
  unit.sync(moves);
  ASSERT_EQ(moves.size(), 1u);
  const auto& m = std::get<CapturedEvent::Motion>(moves[0].value);
  EXPECT_FLOAT_EQ(m.dx, 4294967295.0f * 5);
  EXPECT_FLOAT_EQ(m.dy, -4294967295.0f * 5);
}

}  // namespace
}  // namespace quorbel::input::capture
