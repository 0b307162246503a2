#pragma once
// Rate change by linear interpolation, one block at a time. The fractional read position
// and the last input frame carry over from block to block, so block boundaries leave no
// seam.

#include <cstddef>
#include <span>
#include <vector>

namespace quorbel::audio {

struct LinearResampler {
  // Last input frame of the previous block (one value per channel); zeros before the first.
  std::vector<float> last_frame;
  // Interleaved channel count; at least 1.
  std::size_t channels = 1;
  // Input frames advanced per output frame: below 1 the output is longer than the input,
  // above 1 shorter. Must be positive.
  double ratio = 1.0;
  // Read position in input frames from the first frame of the next block; -1 is the previous
  // block's last frame.
  double pos = 0.0;
  // Copy input to output unchanged.
  bool passthrough = false;

  // From a capture rate to the 48 kHz wire rate (a rate of 0 counts as 1 Hz); passes
  // samples through when the rates are equal.
  static LinearResampler for_capture(std::size_t channels, unsigned capture_rate);
  // The jitter buffer's drift corrector: stereo, ratio 1, one frame behind its input.
  static LinearResampler for_playout();

  // Appends the resampled block (interleaved, whole frames) to `output`. An input shorter
  // than one frame changes nothing.
  void process(std::span<const float> input, std::vector<float>& output);
};

}  // namespace quorbel::audio
