// The penalties of addresses whose connections end without a handshake, on a manual clock.
#include "support/net/source_penalties.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorbel::support::net {
namespace {

using namespace std::chrono_literals;

class Penalties : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SourcePenalties penalties{PenaltyRules{}, clock};

  Duration pause_left(const std::string& ip) { return penalties.paused(ip).value_or(Duration::zero()); }
};

// The tolerated ends cost nothing; after them each end doubles the pause, up to the cap.
TEST_F(Penalties, PauseGrowsWithEachEndUpToTheCap) {
  const std::vector<Duration> pause_after_end = {0ms, 0ms, 0ms, 250ms, 500ms, 1000ms, 2000ms, 4000ms};
  for (std::size_t end = 1; end <= 20; ++end) {
    SCOPED_TRACE(end);
    const Duration want = pause_after_end[std::min(end, pause_after_end.size()) - 1];
    EXPECT_EQ(penalties.ended_without_handshake("10.0.0.1"), want);
    EXPECT_EQ(pause_left("10.0.0.1"), want);
  }
  EXPECT_FALSE(penalties.paused("10.0.0.2")) << "only the address that misbehaved";
}

// Refused tries never lengthen a pause: a peer that keeps trying gets in once it is over.
TEST_F(Penalties, APauseRunsOutWhateverTheAddressTriesMeanwhile) {
  for (int i = 0; i < 8; ++i) penalties.ended_without_handshake("10.0.0.1");
  ASSERT_EQ(pause_left("10.0.0.1"), 4s);
  for (int i = 0; i < 39; ++i) {
    clock->advance(100ms);
    EXPECT_TRUE(penalties.paused("10.0.0.1")) << i;
  }
  clock->advance(100ms);
  EXPECT_FALSE(penalties.paused("10.0.0.1"));
  // The next end after the pause is one more, at the cap again.
  EXPECT_EQ(penalties.ended_without_handshake("10.0.0.1"), 4s);
}

TEST_F(Penalties, AQuietWhileForgives) {
  for (int i = 0; i < 6; ++i) penalties.ended_without_handshake("10.0.0.1");
  EXPECT_EQ(penalties.ends("10.0.0.1"), 6u);
  clock->advance(29s);
  EXPECT_EQ(penalties.ends("10.0.0.1"), 6u) << "not quite quiet long enough";
  EXPECT_EQ(penalties.ended_without_handshake("10.0.0.1"), 2s) << "and the quiet starts over";
  clock->advance(30s);
  EXPECT_EQ(penalties.ends("10.0.0.1"), 0u);
  EXPECT_EQ(penalties.remembered(), 0u) << "a forgiven address is forgotten";
  EXPECT_EQ(penalties.ended_without_handshake("10.0.0.1"), 0ms) << "tolerated again from the start";
}

// A completed handshake lifts a pause and forgives the ends counted so far; since anyone
// may complete some handshakes, it spares the address none of the ends after it. A
// trusted peer's does, for a while.
TEST_F(Penalties, ACompletedHandshakeForgivesAndATrustedOneProves) {
  for (int i = 0; i < 7; ++i) penalties.ended_without_handshake("10.0.0.1");
  ASSERT_TRUE(penalties.paused("10.0.0.1"));
  penalties.completed("10.0.0.1");
  EXPECT_FALSE(penalties.paused("10.0.0.1"));
  EXPECT_EQ(penalties.ends("10.0.0.1"), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(penalties.ended_without_handshake("10.0.0.1"), 0ms);
  EXPECT_EQ(penalties.ended_without_handshake("10.0.0.1"), 250ms) << "a stranger's handshake proves nothing";

  for (int i = 0; i < 7; ++i) penalties.ended_without_handshake("10.0.0.2");
  penalties.trusted("10.0.0.2");
  EXPECT_FALSE(penalties.paused("10.0.0.2"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(penalties.ended_without_handshake("10.0.0.2"), 0ms);
  EXPECT_FALSE(penalties.paused("10.0.0.2"));
  EXPECT_EQ(penalties.ends("10.0.0.2"), 0u);
  // A stranger's handshake from the same address takes nothing of the proof away.
  penalties.completed("10.0.0.2");
  EXPECT_EQ(penalties.ended_without_handshake("10.0.0.2"), 0ms);
  // Once the proof is old, ends count again from the start.
  clock->advance(30s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(penalties.ended_without_handshake("10.0.0.2"), 0ms);
  EXPECT_EQ(penalties.ended_without_handshake("10.0.0.2"), 250ms);
}

// However many addresses misbehave, the table stays bounded; the oldest news goes first.
TEST_F(Penalties, RemembersABoundedNumberOfAddresses) {
  SourcePenalties small(PenaltyRules{.remembered = 4}, clock);
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 5; ++i) small.ended_without_handshake("10.0.0." + std::to_string(a));
    clock->advance(1s);
  }
  EXPECT_EQ(small.remembered(), 4u);
  for (int i = 0; i < 5; ++i) small.ended_without_handshake("10.0.1.1");
  EXPECT_EQ(small.remembered(), 4u);
  EXPECT_EQ(small.ends("10.0.0.0"), 0u) << "the address with the oldest news is forgotten";
  EXPECT_EQ(small.ends("10.0.0.1"), 5u);
  EXPECT_EQ(small.ends("10.0.1.1"), 5u);
}

}  // namespace
}  // namespace quorbel::support::net
