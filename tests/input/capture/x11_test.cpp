// The pure parts of X11 capture: raw button, key and motion events to captured events,
// and the version check.

#include "input/capture/x11.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorbel::input::capture::x11 {
namespace {

std::string text(const std::optional<CapturedEvent>& e) { return e ? describe(*e) : "nothing"; }

TEST(X11Raw, ButtonsPressAndRelease) {
  const std::vector<std::pair<std::uint32_t, std::pair<std::string, std::string>>> table = {
      {1, {"button 272 down", "button 272 up"}}, {2, {"button 274 down", "button 274 up"}},
      {3, {"button 273 down", "button 273 up"}}, {4, {"scroll 0,120", "nothing"}},
      {5, {"scroll 0,-120", "nothing"}},         {6, {"scroll -120,0", "nothing"}},
      {7, {"scroll 120,0", "nothing"}},          {8, {"button 275 down", "button 275 up"}},
      {9, {"button 276 down", "button 276 up"}}, {10, {"nothing", "nothing"}},
      {0, {"nothing", "nothing"}},               {255, {"nothing", "nothing"}},
  };
  for (const auto& [detail, expected] : table) {
    EXPECT_EQ(text(raw_button(detail, true)), expected.first) << "button " << detail;
    EXPECT_EQ(text(raw_button(detail, false)), expected.second) << "button " << detail;
  }
}

TEST(X11Raw, KeycodesLoseEight) {
  EXPECT_EQ(text(raw_key(38, true)), "key 30 down");
  EXPECT_EQ(text(raw_key(38, false)), "key 30 up");
  EXPECT_EQ(text(raw_key(8, true)), "key 0 down");
  EXPECT_EQ(text(raw_key(7, true)), "nothing");
  EXPECT_EQ(text(raw_key(0, true)), "nothing");
  EXPECT_EQ(text(raw_key(0xffff + 8, true)), "key 65535 down");
  EXPECT_EQ(text(raw_key(0xffff + 9, true)), "nothing");
}

TEST(X11Raw, MotionTakesTransformedValuesInMaskOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> mask;
    std::vector<Fp3232> values;
    std::string expected;
  };
  const Fp3232 two_and_half{2, 0x80000000u};
  const Fp3232 minus_one_quarter{-2, 0xC0000000u};  // -2 + 0.75
  const std::vector<Case> cases = {
      {"x and y with fractions", {0b11}, {two_and_half, minus_one_quarter}, "motion 2.5,-1.25"},
      {"only y", {0b10}, {Fp3232{3, 0}}, "motion 0,3"},
      {"only smooth-scroll axes 2 and 3", {0b1100}, {Fp3232{5, 0}, Fp3232{7, 0}}, "nothing"},
      {"axis 2 before y stops the walk", {0b101}, {Fp3232{1, 0}, Fp3232{9, 0}}, "motion 1,0"},
      {"values run out", {0b11}, {Fp3232{4, 0}}, "motion 4,0"},
      {"no values at all", {0b11}, {}, "nothing"},
      {"zero motion", {0b11}, {Fp3232{0, 0}, Fp3232{0, 0}}, "nothing"},
      {"empty mask", {}, {Fp3232{1, 0}}, "nothing"},
      {"second mask word ignored", {0b01, 0xffffffffu}, {Fp3232{1, 0}, Fp3232{8, 0}}, "motion 1,0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(raw_motion(c.mask, c.values)), c.expected) << c.name;
  }
}

// A tablet, touchscreen or virtual machine pointer reports where it is: what goes out is
// the difference from the same source's previous position, in screen pixels.
TEST(X11Raw, AbsoluteAxesGoOutAsDifferencesFromTheSourcesLastPosition) {
  AxisTrack tablet;
  const std::array<bool, 2> absolute{true, true};
  const std::array<double, 2> scale{0.5, 0.25};  // device units of a range twice / four times the screen
  EXPECT_EQ(text(source_motion(tablet, Axes{1000, 2000}, absolute, scale)), "nothing") << "the first position";
  EXPECT_EQ(text(source_motion(tablet, Axes{1020, 2000}, absolute, scale)), "motion 10,0");
  EXPECT_EQ(text(source_motion(tablet, Axes{std::nullopt, 1960}, absolute, scale)), "motion 0,-10")
      << "an axis without a value keeps its position";
  EXPECT_EQ(text(source_motion(tablet, Axes{1020, 1960}, absolute, scale)), "nothing") << "no change";
  EXPECT_EQ(text(source_motion(tablet, Axes{1000, 2000}, absolute, scale)), "motion -10,10");

  AxisTrack other;  // another source starts from its own first position
  EXPECT_EQ(text(source_motion(other, Axes{5, 5}, absolute)), "nothing");
  EXPECT_EQ(text(source_motion(other, Axes{500, 400}, absolute)), "motion 495,395");

  AxisTrack mouse;
  EXPECT_EQ(text(source_motion(mouse, Axes{500, 400}, {false, false})), "motion 500,400") << "relative: as it came";
  EXPECT_EQ(text(source_motion(mouse, Axes{2.5, std::nullopt}, {false, false})), "motion 2.5,0");
  EXPECT_EQ(text(source_motion(mouse, Axes{}, {false, false})), "nothing");
}

TEST(X11Raw, VersionTwoPointOneOrLater) {
  EXPECT_FALSE(version_supported(2, 0));
  EXPECT_FALSE(version_supported(1, 9));
  EXPECT_TRUE(version_supported(2, 1));
  EXPECT_TRUE(version_supported(2, 2));
  EXPECT_TRUE(version_supported(3, 0));
}

}  // namespace
}  // namespace quorbel::input::capture::x11
