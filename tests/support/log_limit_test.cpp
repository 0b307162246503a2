#include "support/log_limit.hpp"

#include <gtest/gtest.h>

#include <memory>

using quorbel::support::ManualClock;
using quorbel::support::log::RepeatedLine;
using namespace std::chrono_literals;

// A line that repeats is written the first time, then at most once per interval with the
// count of what was held back; after a quiet interval it is a first line again.
TEST(RepeatedLine, FirstThenACountPerInterval) {
  auto clock = std::make_shared<ManualClock>();
  RepeatedLine line(5s, clock);
  ASSERT_EQ(line.occur(), std::optional<std::string>(""));
  for (int i = 0; i < 499; ++i) {
    clock->advance(10ms);
    EXPECT_FALSE(line.occur());
  }
  EXPECT_EQ(line.held_back(), 499u);
  clock->advance(10ms);  // 5 s after the first
  EXPECT_EQ(line.occur(), std::optional<std::string>(" (499 more in the last 5 s)"));
  clock->advance(1s);
  EXPECT_FALSE(line.occur());
  clock->advance(5s);
  EXPECT_EQ(line.occur(), std::optional<std::string>(" (1 more in the last 6 s)"));
  // Nothing held back for a whole interval: written plainly.
  clock->advance(7s);
  EXPECT_EQ(line.occur(), std::optional<std::string>(""));
  // Cleared: the next occurrence is a first one at once.
  line.clear();
  EXPECT_EQ(line.occur(), std::optional<std::string>(""));
}
