// The captured event's text form, which logs and every capture test compare against.
#include "input/common/captured_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbel::input {
namespace {

TEST(CapturedEvent, DescribesEveryKindWithItsFieldsAsCaptured) {
  struct Case {
    CapturedEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {CapturedEvent::motion(1.5f, -2.0f), "motion 1.5,-2"},
      {CapturedEvent::motion(0.25f, 0.0f), "motion 0.25,0"},
      {CapturedEvent::button(272, true), "button 272 down"},
      {CapturedEvent::button(273, false), "button 273 up"},
      {CapturedEvent::scroll(0.0f, -120.0f), "scroll 0,-120"},
      {CapturedEvent::scroll(30.0f, 0.0f), "scroll 30,0"},
      {CapturedEvent::key(30, true), "key 30 down"},
      {CapturedEvent::key(126, false), "key 126 up"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.event), c.text);
}

}  // namespace
}  // namespace quorbel::input
