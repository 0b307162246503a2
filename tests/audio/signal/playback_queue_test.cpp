// The playback queue's rule on a virtual clock: each step of a script is an underrun or
// a moment without one, at a time, with the length the rule must hold after it and
// whether it must have said that the length changed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/signal/playback_queue.hpp"

namespace audio = quorbel::audio;
using namespace std::chrono_literals;

namespace {

struct Step {
  enum Kind { Underrun, Quiet } kind;
  std::chrono::milliseconds at;  // since the queue opened
  std::uint32_t length_ms;       // after the step
  bool changed;
};

struct Script {
  std::string name;
  std::vector<Step> steps;
};

std::vector<Script> scripts() {
  using enum Step::Kind;
  return {
      {"opens at 20 and holds it while quiet", {{Quiet, 0ms, 20, false}, {Quiet, 59'999ms, 20, false}}},
      {"an underrun grows 20 to 30", {{Underrun, 1'000ms, 30, true}}},
      {"repeated underruns reach 60 and go no further",
       {{Underrun, 1'000ms, 30, true},
        {Underrun, 1'010ms, 40, true},
        {Underrun, 1'020ms, 50, true},
        {Underrun, 1'030ms, 60, true},
        {Underrun, 1'040ms, 60, false},
        {Underrun, 5'000ms, 60, false}}},
      {"60 s without an underrun gives back 5 ms",
       {{Underrun, 0ms, 30, true},
        {Underrun, 0ms, 40, true},
        {Underrun, 0ms, 50, true},
        {Underrun, 0ms, 60, true},
        {Quiet, 59'999ms, 60, false},
        {Quiet, 60'000ms, 55, true},
        // The next 5 ms take another whole quiet spell, counted from that shortening.
        {Quiet, 119'999ms, 55, false},
        {Quiet, 120'000ms, 50, true}}},
      {"an underrun at the ceiling starts the quiet spell again",
       {{Underrun, 0ms, 30, true},
        {Underrun, 0ms, 40, true},
        {Underrun, 0ms, 50, true},
        {Underrun, 0ms, 60, true},
        {Underrun, 50'000ms, 60, false},
        {Quiet, 60'000ms, 60, false},
        {Quiet, 110'000ms, 55, true}}},
      {"an underrun in a quiet spell starts it again",
       {{Underrun, 0ms, 30, true}, {Underrun, 59'000ms, 40, true}, {Quiet, 118'999ms, 40, false}, {Quiet, 119'000ms, 35, true}}},
      {"never below 20",
       {{Underrun, 0ms, 30, true},
        {Quiet, 60'000ms, 25, true},
        {Quiet, 120'000ms, 20, true},
        {Quiet, 180'000ms, 20, false},
        {Quiet, 600'000ms, 20, false}}},
      {"a late first check gives back only one step",
       {{Underrun, 0ms, 30, true}, {Underrun, 0ms, 40, true}, {Quiet, 600'000ms, 35, true}, {Quiet, 600'001ms, 35, false}}},
      {"growth after shrinking goes from where it stands",
       {{Underrun, 0ms, 30, true}, {Quiet, 60'000ms, 25, true}, {Underrun, 61'000ms, 35, true}}},
  };
}

}  // namespace

TEST(PlaybackQueueRule, FollowsItsScripts) {
  const auto opened = quorbel::support::Instant{} + 1h;
  for (const auto& script : scripts()) {
    SCOPED_TRACE(script.name);
    audio::PlaybackQueueRule rule(opened);
    EXPECT_EQ(rule.length_ms(), audio::PLAYBACK_QUEUE_MIN_MS);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const auto& step = script.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const auto now = opened + step.at;
      const auto said = step.kind == Step::Underrun ? rule.underrun(now) : rule.quiet(now);
      EXPECT_EQ(rule.length_ms(), step.length_ms);
      EXPECT_EQ(said.has_value(), step.changed);
      if (said) {
        EXPECT_EQ(*said, step.length_ms);
      }
    }
  }
}

TEST(PlaybackQueueRule, LengthsAreWholeFramesOfTheServerFormat) {
  EXPECT_EQ(audio::playback_frames_for_ms(20), 960u);
  EXPECT_EQ(audio::playback_frames_for_ms(55), 2640u);
  EXPECT_EQ(audio::playback_frames_for_ms(60), 2880u);
}
