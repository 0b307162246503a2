#include "audio/signal/jitter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

using namespace quorbel::audio;
using namespace std::chrono_literals;
using quorbel::support::ManualClock;

namespace {

// A PCM mono packet whose every sample is `value`, so a played frame names its packet.
EncodedPacket pcm(float value) { return {encode_pcm_samples(std::vector<float>(480, value)), PayloadKind::PcmMono}; }

// A buffer on a virtual clock, pushed and popped on a 10 ms cadence unless told otherwise.
struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  JitterBuffer jb{clock};

  void push(std::uint32_t seq, float value) { jb.push_packet(seq, pcm(value)); }
  void push_after(std::chrono::milliseconds gap, std::uint32_t seq, float value) {
    clock->advance(gap);
    push(seq, value);
  }
  std::vector<float> pop() { return jb.pop_frame(clock->now()); }
  std::vector<float> pop_after(std::chrono::milliseconds gap) {
    clock->advance(gap);
    return pop();
  }
  // The value a popped frame carries once past the one frame the resampler trails by.
  static float body(const std::vector<float>& frame) { return frame[100]; }
};

}  // namespace

TEST(TransitEstimator, KnownAnswers) {
  TransitEstimator e;
  const auto t0 = ManualClock().now();
  e.update(t0, 0);
  EXPECT_EQ(e.transit_ms, 0.0);
  for (std::uint32_t n = 1; n <= 5; ++n) e.update(t0 + n * 10ms, n);
  EXPECT_EQ(e.transit_ms, 0.0);
  EXPECT_EQ(e.base_ms, 0.0);
  EXPECT_EQ(e.peak_ms, 0.0);
  EXPECT_EQ(target_packets_for(e.peak_ms, 0), 2u);

  e.update(t0 + 110ms, 6);  // 60 ms after the previous one
  EXPECT_DOUBLE_EQ(e.transit_ms, 50.0);
  EXPECT_DOUBLE_EQ(e.base_ms, 0.02);
  EXPECT_DOUBLE_EQ(e.peak_ms, 49.98);
  EXPECT_EQ(target_packets_for(e.peak_ms, 0), 7u);

  // Back on cadence: the base creeps up by 0.02 a packet, faster than the peak decays, so
  // the peak follows transit - base.
  e.update(t0 + 120ms, 7);
  EXPECT_DOUBLE_EQ(e.transit_ms, 50.0);
  EXPECT_DOUBLE_EQ(e.base_ms, 0.04);
  EXPECT_DOUBLE_EQ(e.peak_ms, 50.0 - 0.04);

  // A reordered (older) number counts backwards: d = -1.
  e.update(t0 + 125ms, 6);
  EXPECT_DOUBLE_EQ(e.transit_ms, 65.0);

  const double peak = e.peak_ms;
  e.update(t0 + 1125ms, 8);  // exactly 1 s later: restart, the peak only decays
  EXPECT_EQ(e.transit_ms, 0.0);
  EXPECT_EQ(e.base_ms, 0.0);
  EXPECT_DOUBLE_EQ(e.peak_ms, peak * 0.9986);
  EXPECT_EQ(e.last_seq, 8u);

  e.update(t0 + 1000ms, 9);  // a clock that reads earlier counts as no time at all
  EXPECT_DOUBLE_EQ(e.transit_ms, -10.0);
  EXPECT_DOUBLE_EQ(e.base_ms, -10.0);
}

TEST(TransitEstimator, SequenceWrapIsOneStep) {
  TransitEstimator e;
  const auto t0 = ManualClock().now();
  e.update(t0, 0xFFFFFFFFu);
  e.update(t0 + 10ms, 0);
  EXPECT_EQ(e.transit_ms, 0.0);
  EXPECT_EQ(e.peak_ms, 0.0);
}

TEST(JitterTarget, FormulaTable) {
  struct Case {
    double a, p;
    unsigned expect;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{0, 0, 2},   {49.98, 0, 7}, {5, 0, 3},     {4.99, 0, 2},  {15, 20, 6},
                        {-300, 0, 2}, {480, 0, 50}, {485, 0, 50},  {1e9, 1e9, 50}, {nan, 0, 2},
                        {0, nan, 2}, {44.999, 0, 6}, {45, 0, 7}};
  for (const auto& c : cases) EXPECT_EQ(target_packets_for(c.a, c.p), c.expect) << c.a << " + " << c.p;
}

TEST(JitterBuffer, StartsAtTargetFromEarliestStoredPacket) {
  Rig r;
  EXPECT_EQ(r.pop(), std::vector<float>(960, 0.0f));
  r.push(11, 0.11f);
  EXPECT_FALSE(r.jb.playing());
  EXPECT_EQ(r.pop(), std::vector<float>(960, 0.0f));
  EXPECT_EQ(r.jb.pop_index(), 0u);  // silent pops leave playout alone
  EXPECT_FALSE(r.jb.playout().last_time);
  // An older number at the same instant: transit 10, so the target becomes 3.
  r.push(10, 0.10f);
  EXPECT_EQ(r.jb.target_packets(), 3u);
  EXPECT_FALSE(r.jb.playing());
  r.push_after(10ms, 12, 0.12f);
  ASSERT_TRUE(r.jb.playing());
  EXPECT_EQ(r.jb.next_seq(), 10u);  // not 11, the first one received
  EXPECT_FLOAT_EQ(Rig::body(r.pop_after(10ms)), 0.10f);
  EXPECT_FLOAT_EQ(Rig::body(r.pop_after(10ms)), 0.11f);
  EXPECT_FLOAT_EQ(Rig::body(r.pop_after(10ms)), 0.12f);
  EXPECT_EQ(r.jb.pop_index(), 3u);
}

TEST(JitterBuffer, TargetOfTwoStartsOnSecondPacket) {
  Rig r;
  r.push(0, 0.1f);
  EXPECT_FALSE(r.jb.playing());
  r.push_after(10ms, 1, 0.2f);
  EXPECT_TRUE(r.jb.playing());
  EXPECT_EQ(r.jb.next_seq(), 0u);
}

TEST(JitterBuffer, DuplicatesReplaceAndPlayedNumbersAreLate) {
  Rig r;
  r.push(0, 0.1f);
  r.push(0, 0.2f);  // same number before playout: replaces, no counter
  EXPECT_EQ(r.jb.buffered_packets(), 1u);
  r.push_after(10ms, 1, 0.3f);
  EXPECT_FLOAT_EQ(Rig::body(r.pop()), 0.2f);
  const auto arrival_before = r.jb.arrival().last_seq;
  r.push(0, 0.9f);  // already played
  EXPECT_EQ(r.jb.late(), 1u);
  EXPECT_EQ(r.jb.arrival().last_seq, arrival_before);  // a late packet feeds nothing
  EXPECT_EQ(r.jb.buffered_packets(), 1u);
  const auto c = r.jb.take_counters();
  EXPECT_EQ(c.late, 1u);
  EXPECT_EQ(c.lost, 0u);
  EXPECT_EQ(r.jb.late(), 0u);
}

TEST(JitterBuffer, ConcealsSingleLossThenPlaysOn) {
  Rig r;
  r.push(5, 0.5f);
  r.push_after(10ms, 6, 0.6f);
  r.push_after(20ms, 8, 0.8f);
  EXPECT_FLOAT_EQ(Rig::body(r.pop()), 0.5f);
  EXPECT_FLOAT_EQ(Rig::body(r.pop_after(10ms)), 0.6f);
  const auto concealed = r.pop_after(10ms);  // 7 is missing, 8 is stored
  EXPECT_FLOAT_EQ(Rig::body(concealed), 0.6f * 0.7f);
  EXPECT_EQ(r.jb.lost(), 1u);
  EXPECT_EQ(r.jb.stalled(), 0u);
  EXPECT_FLOAT_EQ(Rig::body(r.pop_after(10ms)), 0.8f);
  EXPECT_EQ(r.jb.last_kind(), 0u);
}

TEST(JitterBuffer, PcmConcealmentFadesByPointSeven) {
  Rig r;
  r.push(0, 0.5f);
  r.push(1, 0.5f);
  r.pop();
  r.pop();
  r.pop();  // stall 1
  EXPECT_FLOAT_EQ(r.jb.last_frame()[7], 0.5f * 0.7f);
  r.pop();  // stall 2
  EXPECT_FLOAT_EQ(r.jb.last_frame()[7], 0.5f * 0.7f * 0.7f);
  EXPECT_NEAR(r.jb.last_frame()[7], 0.245f, 1e-6);
  EXPECT_EQ(r.jb.stalled(), 2u);
}

TEST(JitterBuffer, OpusConcealmentAfterToneIsNotSilent) {
  AudioEncoder enc(2);
  ASSERT_TRUE(enc.has_opus());
  Rig r;
  std::vector<EncodedPacket> packets;
  for (std::size_t b = 0; b < 30; ++b) {
    std::vector<float> block;
    for (std::size_t i = 0; i < 480; ++i) {
      const float s = 0.5f * std::sin(float(2 * M_PI * 1000 * double(b * 480 + i) / 48000));
      block.insert(block.end(), {s, s});
    }
    auto p = enc.encode(block);
    packets.push_back({{p.bytes.begin(), p.bytes.end()}, p.kind});
  }
  for (std::uint32_t s = 0; s < 30; ++s) {
    if (s != 25) r.jb.push_packet(s, packets[s]);
    r.clock->advance(10ms);
  }
  std::vector<float> frame;
  for (int i = 0; i < 26; ++i) frame = r.pop_after(10ms);
  EXPECT_EQ(r.jb.lost(), 1u);
  EXPECT_EQ(r.jb.last_kind(), 1u);
  double energy = 0;
  for (float s : frame) energy += double(s) * s;
  EXPECT_GT(std::sqrt(energy / 960), 0.05);
}

TEST(JitterBuffer, GapSkipIsBoundedByEmptyPops) {
  struct Case {
    std::uint32_t stall, ahead;
    std::uint64_t lost_after_pop;
    bool plays_now;
  };
  // A stall of k frames then a packet j numbers ahead passes over min(j, k) numbers; when
  // j > k the rest of the gap is concealed one number per frame as usual.
  for (const Case c : {Case{5, 2, 2, true}, Case{3, 3, 3, true}, Case{3, 5, 4, false}, Case{1, 9, 2, false}}) {
    SCOPED_TRACE(::testing::Message() << "stall " << c.stall << ", ahead " << c.ahead);
    Rig r;
    r.push(100, 0.1f);
    r.push(101, 0.2f);
    r.pop();
    r.pop();
    for (std::uint32_t i = 0; i < c.stall; ++i) r.pop();
    EXPECT_EQ(r.jb.stalled(), c.stall);
    EXPECT_EQ(r.jb.empty_pops(), c.stall);
    EXPECT_EQ(r.jb.next_seq(), 102u);
    r.push(102 + c.ahead, 0.9f);
    const auto frame = r.pop();
    EXPECT_EQ(r.jb.lost(), c.lost_after_pop);
    EXPECT_EQ(r.jb.empty_pops(), 0u);
    if (c.plays_now) {
      EXPECT_FLOAT_EQ(Rig::body(frame), 0.9f);
      EXPECT_EQ(r.jb.buffered_packets(), 0u);
    } else {
      EXPECT_EQ(r.jb.buffered_packets(), 1u);
    }
  }
}

TEST(JitterBuffer, RebuffersAfterMoreThanMaxOfTwiceTargetAndTen) {
  struct Case {
    std::chrono::milliseconds second_gap;  // arrival gap before the second packet: sets the target
    unsigned target;
    std::uint32_t rebuffer_pop;
  };
  for (const Case c : {Case{10ms, 2, 11}, Case{60ms, 7, 15}, Case{110ms, 12, 25}}) {
    SCOPED_TRACE(c.target);
    Rig r;
    r.push(0, 0.5f);
    r.push_after(10ms, 1, 0.5f);
    r.push_after(c.second_gap, 2, 0.5f);
    EXPECT_EQ(r.jb.target_packets(), c.target);
    if (!r.jb.playing()) {  // a larger target: fill it
      for (std::uint32_t s = 3; s < c.target; ++s) r.push_after(10ms, s, 0.5f);
    }
    ASSERT_TRUE(r.jb.playing());
    while (r.jb.buffered_packets() > 0) r.pop_after(10ms);
    std::uint32_t pops = 0;
    while (r.jb.playing() && pops < 100) {
      r.pop_after(10ms);
      ++pops;
    }
    EXPECT_EQ(pops, c.rebuffer_pop);
    EXPECT_EQ(r.jb.stalled(), c.rebuffer_pop);
    EXPECT_EQ(r.jb.empty_pops(), 0u);
    EXPECT_EQ(r.jb.queued_samples(), 0u);
    EXPECT_EQ(r.jb.drift_ratio(), 1.0);
    EXPECT_EQ(r.jb.resampler().pos, -1.0);
    // Silence until the target is stored again, then playout resumes at the earliest packet.
    const auto next = *r.jb.next_seq();
    EXPECT_EQ(r.pop_after(10ms), std::vector<float>(960, 0.0f));
    std::uint32_t pushed = 0;
    while (!r.jb.playing() && pushed < 60) {
      r.push_after(10ms, next + 3 + pushed++, 0.25f);
      if (!r.jb.playing()) {
        EXPECT_EQ(r.pop(), std::vector<float>(960, 0.0f));
      }
    }
    ASSERT_TRUE(r.jb.playing());
    EXPECT_EQ(pushed, r.jb.target_packets());
    EXPECT_EQ(r.jb.next_seq(), next + 3);
    EXPECT_EQ(r.jb.lost(), 0u);
    r.pop_after(10ms);
    EXPECT_FLOAT_EQ(Rig::body(r.pop_after(10ms)), 0.25f);
  }
}

TEST(JitterBuffer, OverflowTrimsToTarget) {
  Rig r;
  for (std::uint32_t s = 0; s < 100; ++s) r.push_after(10ms, s, 0.1f);
  EXPECT_EQ(r.jb.buffered_packets(), 100u);
  EXPECT_EQ(r.jb.lost(), 0u);
  r.push_after(10ms, 100, 0.7f);
  EXPECT_EQ(r.jb.buffered_packets(), 2u);
  EXPECT_EQ(r.jb.lost(), 99u);
  EXPECT_EQ(r.jb.next_seq(), 99u);
  r.push(50, 0.0f);
  EXPECT_EQ(r.jb.late(), 1u);
}

TEST(JitterBuffer, SequenceWrapsAt32Bits) {
  Rig r;
  r.push(0xFFFFFFFEu, 0.1f);
  r.push_after(10ms, 0xFFFFFFFFu, 0.2f);
  ASSERT_TRUE(r.jb.playing());
  EXPECT_EQ(r.jb.next_seq(), 0xFFFFFFFEu);
  EXPECT_FLOAT_EQ(Rig::body(r.pop()), 0.1f);
  r.push_after(10ms, 0, 0.3f);  // one step later, not late
  EXPECT_EQ(r.jb.arrival().transit_ms, 0.0);
  r.push_after(10ms, 1, 0.4f);
  r.push(0xFFFFFFFDu, 0.9f);  // behind the cursor across the wrap
  EXPECT_EQ(r.jb.late(), 1u);
  EXPECT_FLOAT_EQ(Rig::body(r.pop()), 0.2f);
  EXPECT_FLOAT_EQ(Rig::body(r.pop()), 0.3f);
  EXPECT_FLOAT_EQ(Rig::body(r.pop()), 0.4f);
  EXPECT_EQ(r.jb.next_seq(), 2u);
  EXPECT_EQ(r.jb.lost(), 0u);

  // A trim across the wrap drops the oldest numbers first.
  Rig t;
  for (std::uint32_t i = 0; i < 101; ++i) t.push_after(10ms, 0xFFFFFFC0u + i, 0.1f);
  EXPECT_EQ(t.jb.buffered_packets(), 2u);
  EXPECT_EQ(t.jb.next_seq(), 0xFFFFFFC0u + 99);
}

TEST(JitterBuffer, DriftControlPicksRatioFromWindowLevels) {
  struct Case {
    std::uint32_t depth;  // packets stored at each pop
    double ratio;
  };
  // With a target of 2: above 2880 frames 1.03, above 1920 1.01. Three or four packets
  // deep, well above the wait held, the trim shortens the wait at its fastest.
  const double trim = 1.0 + JitterBuffer::DRIFT_TRIM_MAX;
  for (const Case c : {Case{3, trim}, Case{4, trim}, Case{5, 1.01}, Case{6, 1.01}, Case{7, 1.03}}) {
    SCOPED_TRACE(c.depth);
    Rig r;
    std::uint32_t seq = 0;
    for (; seq < c.depth; ++seq) r.push_after(10ms, seq, 0.5f);
    r.pop();
    r.push_after(10ms, seq++, 0.5f);
    for (std::uint32_t i = 0; i < JitterBuffer::DRIFT_WINDOW - 1; ++i) {
      EXPECT_EQ(r.jb.drift_ratio(), 1.0);
      EXPECT_EQ(r.jb.level_frames(), c.depth * 480u);
      r.pop();
      r.push_after(10ms, seq++, 0.5f);
    }
    EXPECT_EQ(r.jb.target_packets(), 2u);
    EXPECT_EQ(r.jb.drift_ratio(), c.ratio);
    EXPECT_EQ(r.jb.resampler().ratio, c.ratio);
  }
}

// One packet stored at every pop, the level the same in both cases: what tells a buffer
// that runs low is how long before the pop that needs it each packet came.
TEST(JitterBuffer, RanLowIsToldByTheTimeBeforeThePopNotTheLevel) {
  struct Case {
    std::chrono::milliseconds before_pop;  // each packet comes this long before its pop
    bool ran_low;
  };
  for (const Case c : {Case{1ms, true}, Case{2ms, true}, Case{3ms, false}, Case{10ms, false}}) {
    SCOPED_TRACE(c.before_pop.count());
    Rig r;
    std::uint32_t seq = 0;
    r.push(seq++, 0.5f);
    r.push_after(10ms, seq++, 0.5f);
    r.pop();
    r.pop_after(10ms);
    for (std::uint32_t i = 0; i < JitterBuffer::DRIFT_WINDOW - 2; ++i) {
      r.push_after(10ms - c.before_pop, seq++, 0.5f);
      EXPECT_EQ(r.jb.level_frames(), 480u);
      r.pop_after(c.before_pop);
    }
    EXPECT_EQ(r.jb.stalled(), 0u);
    if (c.ran_low) {
      EXPECT_EQ(r.jb.drift_ratio(), 0.99);
    } else {
      EXPECT_NEAR(r.jb.drift_ratio(), 1.0, JitterBuffer::DRIFT_TRIM_MAX + 1e-12);  // at most a trim
    }
  }
}

TEST(JitterBuffer, RatioBackToOneRoundsThePosition) {
  Rig r;
  std::uint32_t seq = 0;
  for (; seq < 5; ++seq) r.push_after(10ms, seq, 0.5f);
  for (int i = 0; i < 50; ++i) {
    r.push_after(10ms, seq++, 0.5f);
    r.pop();
  }
  ASSERT_EQ(r.jb.drift_ratio(), 1.01);
  // Let the level come down to a calm depth, then one calm window resets the ratio.
  while (r.jb.drift_ratio() != 1.0) {
    if (r.jb.level_frames() < 1440) r.push_after(0ms, seq++, 0.5f);
    r.pop_after(10ms);
    ASSERT_LT(r.jb.pop_index(), 2000u);
  }
  EXPECT_EQ(r.jb.resampler().pos, std::round(r.jb.resampler().pos));
}

TEST(JitterBuffer, RealignWithNothingStoredResumesWhenPacketsReturn) {
  Rig r;
  r.push(0, 0.5f);
  r.push(1, 0.5f);
  r.pop();
  r.pop();
  ASSERT_EQ(r.jb.buffered_packets(), 0u);
  // The output side reopened and realigns with the cursor as reference: nothing is stored.
  r.jb.restart_playout_estimator();
  r.jb.skip_to_live(*r.jb.next_seq());
  EXPECT_FALSE(r.jb.next_seq());
  EXPECT_TRUE(r.jb.playing());
  r.push_after(1500ms, 40, 0.75f);
  r.push_after(10ms, 41, 0.75f);
  EXPECT_EQ(r.jb.next_seq(), 40u);
  r.pop_after(10ms);
  EXPECT_FLOAT_EQ(Rig::body(r.pop_after(10ms)), 0.75f);
}

TEST(JitterBuffer, ArbitraryPayloadsStillGiveWholeFrames) {
  Rig r;
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  for (std::uint32_t s = 0; s < 8; ++s) r.jb.push_packet(s, {junk, static_cast<PayloadKind>(s % 5)});
  for (int i = 0; i < 12; ++i) EXPECT_EQ(r.pop_after(10ms).size(), 960u);
}

TEST(JitterBuffer, RealignTrimsToTargetAndMovesTheCursor) {
  Rig r;
  for (std::uint32_t s = 0; s < 8; ++s) r.push_after(10ms, s, float(s) / 10);
  r.pop();  // plays 0
  ASSERT_EQ(r.jb.buffered_packets(), 7u);
  r.jb.skip_to_live(*r.jb.next_seq());
  EXPECT_EQ(r.jb.buffered_packets(), 2u);
  EXPECT_EQ(r.jb.lost(), 5u);
  EXPECT_EQ(r.jb.next_seq(), 6u);
  r.pop();
  EXPECT_FLOAT_EQ(Rig::body(r.pop()), 0.7f);

  // Before playout the cursor stays where it was (absent).
  Rig idle;
  idle.push(3, 0.1f);
  idle.jb.skip_to_live(3);
  EXPECT_FALSE(idle.jb.next_seq());
  EXPECT_EQ(idle.jb.buffered_packets(), 1u);
}

TEST(JitterBuffer, PcmWirePathRoundTripWithoutOpus) {
  set_opus_encoder_blocked(true);
  AudioEncoder mono(1), stereo(2);
  set_opus_encoder_blocked(false);
  ASSERT_FALSE(mono.has_opus());
  ASSERT_FALSE(stereo.has_opus());
  for (AudioEncoder* enc : {&mono, &stereo}) {
    SCOPED_TRACE(enc->channels());
    Rig r;
    std::vector<float> sent;  // as stereo frames
    for (std::uint32_t s = 0; s < 4; ++s) {
      std::vector<float> block;
      for (std::size_t i = 0; i < 480; ++i) {
        const float v = float(s * 480 + i) / 4096.0f;
        block.push_back(v);
        if (enc->channels() == 2) block.push_back(-v);
        sent.insert(sent.end(), {v, enc->channels() == 2 ? -v : v});
      }
      const auto p = enc->encode(block);
      r.jb.push_packet(s, {{p.bytes.begin(), p.bytes.end()}, p.kind});
      r.clock->advance(10ms);
    }
    std::vector<float> played;
    for (int i = 0; i < 4; ++i) {
      const auto f = r.pop_after(10ms);
      played.insert(played.end(), f.begin(), f.end());
    }
    // The drift resampler trails by one frame at ratio 1: frame n + 1 plays frame n.
    for (std::size_t i = 0; i + 2 < played.size(); ++i) ASSERT_EQ(played[i + 2], sent[i]) << i;
  }
}

// A sender whose clock runs `ppm` off the receiver's, packets arriving 3 ms after the pop
// cadence; pops every 10 ms of the receiver's clock. Returns each decoded packet's wait
// (arrival to its first frame played out of the buffer), in ms, by pop time in s.
struct SkewedRun {
  std::vector<std::pair<double, double>> waits;
  std::vector<double> ratios;  // the drift ratio after every window
  bool exact_copies = true;    // every frame plays its packet's samples unchanged
  std::uint64_t stalled = 0;   // frames that found nothing stored
};

SkewedRun run_skewed(double ppm, double seconds) {
  Rig r;
  SkewedRun out;
  const auto start = r.clock->now();
  const double period_ns = 1e7 / (1.0 + ppm * 1e-6);
  std::vector<quorbel::support::Instant> pushed;
  std::vector<std::pair<std::uint32_t, std::size_t>> decoded;
  r.jb.set_observer([&](const PlayoutEvent& e) {
    if (e.kind == PlayoutEvent::Kind::Decoded) decoded.emplace_back(e.seq, e.frames_ahead);
  });
  std::uint32_t seq = 0;
  std::uint64_t pops = 0;
  const auto at = [&](double ns) { return start + std::chrono::nanoseconds(static_cast<std::int64_t>(ns)); };
  while (static_cast<double>(pops) * 1e7 < seconds * 1e9) {
    const double push_ns = 3e6 + static_cast<double>(seq) * period_ns;
    const double pop_ns = static_cast<double>(pops + 1) * 1e7;
    if (push_ns < pop_ns) {
      r.clock->set(at(push_ns));
      pushed.push_back(r.clock->now());
      r.push(seq, static_cast<float>(seq % 97) / 97.0f);
      ++seq;
      continue;
    }
    r.clock->set(at(pop_ns));
    decoded.clear();
    const double ratio_before = r.jb.drift_ratio();
    const auto frame = r.pop();
    ++pops;
    if (r.jb.drift_ratio() != ratio_before || pops % JitterBuffer::DRIFT_WINDOW == 0) out.ratios.push_back(r.jb.drift_ratio());
    for (const auto& [s, ahead] : decoded) {
      const double wait = std::chrono::duration<double, std::milli>(r.clock->now() - pushed.at(s)).count() +
                          static_cast<double>(ahead) / 48.0;
      out.waits.emplace_back(pop_ns / 1e9, wait);
    }
    if (decoded.size() == 1 && Rig::body(frame) != static_cast<float>(decoded.front().first % 97) / 97.0f) {
      out.exact_copies = false;
    }
  }
  out.stalled = r.jb.stalled();
  return out;
}

double mean_wait(const SkewedRun& run, double from_s, double to_s) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& [t, w] : run.waits) {
    if (t < from_s || t >= to_s) continue;
    sum += w;
    ++n;
  }
  return n == 0 ? std::nan("") : sum / static_cast<double>(n);
}

TEST(JitterBuffer, DriftTrimHoldsTheWaitBetweenTwoClocks) {
  // Left alone, 60 ppm walks the wait 3.6 ms a minute and 300 ppm 18 ms a minute, until a
  // level rule catches it a whole band later. Held, it stays within a frame's time of the
  // goal (the pops take a frame at once, so where in that frame it lies follows the
  // phase of the two clocks), and no frame goes without its packet.
  for (const double ppm : {60.0, -60.0, 300.0, -300.0}) {
    SCOPED_TRACE(ppm);
    const SkewedRun run = run_skewed(ppm, 300.0);
    EXPECT_EQ(run.stalled, 0u);
    for (double from = 10.0; from < 300.0; from += 10.0) {
      const double wait = mean_wait(run, from, from + 10.0);
      EXPECT_GE(wait, JitterBuffer::LOW_SLACK_MS) << from;
      EXPECT_LE(wait, JitterBuffer::WAIT_MARGIN_MS + 10.0 + JitterBuffer::LOW_SLACK_MS) << from;
    }
    for (double ratio : run.ratios) {
      EXPECT_GE(ratio, 0.99) << "a level rule fired";
      EXPECT_LE(ratio, 1.0 + JitterBuffer::DRIFT_TRIM_MAX + 1e-12) << "a level rule fired";
    }
  }
}

TEST(JitterBuffer, DriftTrimLeavesMatchedClocksExactOnceHeld) {
  // The wait the stream starts with is shortened to what the pops allow, and then left
  // alone: exact copies of the decoded frames from there on.
  const SkewedRun run = run_skewed(0.0, 60.0);
  ASSERT_FALSE(run.ratios.empty());
  EXPECT_LT(mean_wait(run, 50.0, 60.0), mean_wait(run, 0.0, 0.5) - 5.0);
  std::size_t settled = run.ratios.size();
  while (settled > 0 && run.ratios[settled - 1] == 1.0) --settled;
  EXPECT_LT(settled, run.ratios.size() / 4) << "still trimming after a quarter of the run";
  EXPECT_NEAR(mean_wait(run, 50.0, 60.0), mean_wait(run, 30.0, 40.0), 1e-6);
  EXPECT_EQ(run.stalled, 0u);
}

// A sender that stalls for 40 ms once and then sends what it held in one burst: the frames
// concealed meanwhile put the stream 40 ms behind, and the refill holds it there. That
// delay is given back as the stall fades from the arrival peak; it is not kept for good.
TEST(JitterBuffer, AStallsDelayIsGivenBackAfterwards) {
  Rig r;
  std::vector<quorbel::support::Instant> pushed;
  std::vector<std::pair<std::uint32_t, std::size_t>> decoded;
  r.jb.set_observer([&](const PlayoutEvent& e) {
    if (e.kind == PlayoutEvent::Kind::Decoded) decoded.emplace_back(e.seq, e.frames_ahead);
  });
  // The mean wait (arrival to first frame played) over the next `pops` cycles, each a
  // packet 4 ms before a pop; `stall` holds back four packets and sends them with the fifth.
  std::uint32_t seq = 0;
  auto cycles = [&](int pops, bool stall) {
    double sum = 0;
    int n = 0;
    std::vector<std::uint32_t> held;
    for (int i = 0; i < pops; ++i) {
      r.clock->advance(6ms);
      if (stall && i < 4) {
        held.push_back(seq++);
        pushed.push_back({});
      } else {
        for (std::uint32_t h : held) {
          pushed.at(h) = r.clock->now();
          r.push(h, 0.5f);
        }
        held.clear();
        pushed.push_back(r.clock->now());
        r.push(seq++, 0.5f);
      }
      r.clock->advance(4ms);
      decoded.clear();
      r.pop();
      for (const auto& [s, ahead] : decoded) {
        sum += std::chrono::duration<double, std::milli>(r.clock->now() - pushed.at(s)).count() + ahead / 48.0;
        ++n;
      }
    }
    return n == 0 ? std::nan("") : sum / n;
  };
  cycles(1000, false);
  const double before = cycles(500, false);
  cycles(5, true);
  EXPECT_GT(r.jb.stalled(), 0u);
  const double just_after = cycles(100, false);
  EXPECT_GT(just_after, before + 20.0);
  cycles(6000, false);
  EXPECT_NEAR(cycles(500, false), before, 2.0);
}
