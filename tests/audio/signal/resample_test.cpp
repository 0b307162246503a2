#include "audio/signal/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace quorbel::audio;

TEST(LinearResampler, PassthroughAndShortInput) {
  LinearResampler r = LinearResampler::for_capture(2, 48000);
  ASSERT_TRUE(r.passthrough);
  r.ratio = 1.7;
  r.pos = 3.3;
  std::vector<float> out = {7};
  r.process(std::vector<float>{1, 2, 3}, out);  // even half a frame is copied
  EXPECT_EQ(out, (std::vector<float>{7, 1, 2, 3}));

  LinearResampler s = LinearResampler::for_playout();
  s.pos = -0.25;
  out.clear();
  s.process(std::vector<float>{0.5f}, out);  // shorter than one stereo frame
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.pos, -0.25);
  EXPECT_EQ(s.last_frame, (std::vector<float>{0, 0}));
}

TEST(LinearResampler, CaptureRatios) {
  EXPECT_DOUBLE_EQ(LinearResampler::for_capture(1, 44100).ratio, 44100.0 / 48000.0);
  EXPECT_FALSE(LinearResampler::for_capture(1, 44100).passthrough);
  EXPECT_DOUBLE_EQ(LinearResampler::for_capture(2, 0).ratio, 1.0 / 48000.0);
  EXPECT_EQ(LinearResampler::for_capture(0, 48000).channels, 1u);
  EXPECT_EQ(LinearResampler::for_capture(2, 96000).last_frame, (std::vector<float>{0, 0}));
}

TEST(LinearResampler, TrailsByOneFrameAtRatioOne) {
  LinearResampler r;
  r.channels = 1;
  r.last_frame = {0};
  r.pos = -1.0;
  std::vector<float> out;
  r.process(std::vector<float>{1, 2, 3}, out);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2}));
  r.process(std::vector<float>{4, 5, 6}, out);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r.pos, -1.0);
}

// A ramp split into blocks of awkward sizes must come out as one continuous ramp: the
// value at read position p (counted from the first frame, the frame before it reading 0)
// is p + 1, so output j reads j x ratio on the left and its negative on the right.
TEST(LinearResampler, BlockBoundariesLeaveNoSeam) {
  for (double ratio : {1.0, 0.99, 1.01, 1.03, 0.5, 2.5}) {
    for (std::vector<std::size_t> sizes : {std::vector<std::size_t>{1, 1, 2, 3, 480, 7, 1, 33},
                                           std::vector<std::size_t>{480, 480, 480}, std::vector<std::size_t>{2, 1}}) {
      SCOPED_TRACE(::testing::Message() << "ratio " << ratio << ", first block " << sizes[0]);
      LinearResampler r = LinearResampler::for_playout();
      r.ratio = ratio;
      std::vector<float> out;
      std::size_t next = 1;
      for (std::size_t n : sizes) {
        std::vector<float> block;
        for (std::size_t i = 0; i < n; ++i, ++next) block.insert(block.end(), {float(next), -float(next)});
        r.process(block, out);
        if (n >= 2) {
          EXPECT_GE(r.pos, -1.0);
          EXPECT_LT(r.pos, ratio - 1.0 + 1e-9);
        }
      }
      ASSERT_EQ(out.size() % 2, 0u);
      const std::size_t frames_in = next - 1;
      // Every output position p = -1 + j x ratio below the last input frame was produced.
      const auto expect_frames = static_cast<std::size_t>(std::ceil((double(frames_in) - 1.0 + 1.0) / ratio));
      EXPECT_NEAR(double(out.size() / 2), double(expect_frames), 1.0);
      for (std::size_t j = 0; j < out.size() / 2; ++j) {
        ASSERT_NEAR(out[j * 2], j * ratio, 1e-3) << j;
        ASSERT_NEAR(out[j * 2 + 1], -(j * ratio), 1e-3) << j;
      }
    }
  }
}

TEST(LinearResampler, DriftRatiosOverWholeBlocks) {
  struct Case {
    double ratio;
    std::size_t low, high;
  };
  for (const Case c : {Case{0.99, 484, 485}, Case{1.03, 466, 467}, Case{1.01, 475, 476}}) {
    SCOPED_TRACE(c.ratio);
    LinearResampler r = LinearResampler::for_playout();
    r.ratio = c.ratio;
    const std::vector<float> block(960, 0.25f);
    std::size_t total = 0;
    for (int b = 0; b < 200; ++b) {
      std::vector<float> out;
      r.process(block, out);
      const std::size_t frames = out.size() / 2;
      if (b > 0) {
        EXPECT_GE(frames, c.low);
        EXPECT_LE(frames, c.high);
      }
      total += frames;
      if (b > 0) {
        for (float s : out) ASSERT_FLOAT_EQ(s, 0.25f);  // interpolating a constant stays constant
      }
    }
    EXPECT_NEAR(double(total), 200 * 480 / c.ratio, 2.0);
  }
}
