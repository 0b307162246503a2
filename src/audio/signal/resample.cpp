#include "audio/signal/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quorbel::audio {
namespace {

std::int64_t saturating_floor(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(f);
}

}  // namespace

LinearResampler LinearResampler::for_capture(std::size_t channels, unsigned capture_rate) {
  LinearResampler r;
  r.channels = std::max<std::size_t>(channels, 1);
  r.last_frame.assign(r.channels, 0.0f);
  r.ratio = static_cast<double>(capture_rate == 0 ? 1 : capture_rate) / 48000.0;
  r.pos = 0.0;
  r.passthrough = r.ratio == 1.0;
  return r;
}

LinearResampler LinearResampler::for_playout() {
  LinearResampler r;
  r.channels = 2;
  r.last_frame = {0.0f, 0.0f};
  r.ratio = 1.0;
  r.pos = -1.0;
  r.passthrough = false;
  return r;
}

void LinearResampler::process(std::span<const float> input, std::vector<float>& output) {
  if (passthrough) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  const std::size_t ch = channels;
  const std::size_t frames = ch == 0 ? 0 : input.size() / ch;
  if (frames == 0) return;
  const double last_index = static_cast<double>(frames) - 1.0;
  const std::size_t width = std::min(ch, last_frame.size());
  if (pos < last_index && ratio > 0) {
    const double steps = std::ceil((last_index - pos) / ratio) + 1.0;
    if (steps < 1e7) output.reserve(output.size() + static_cast<std::size_t>(steps) * ch);
  }
  while (pos < last_index) {
    const std::int64_t i = saturating_floor(pos);
    const auto frac = static_cast<float>(pos - std::floor(pos));
    // The read position never lies before the previous block's last frame; should a caller
    // set it further back, that frame stands in for both neighbours.
    const float* right = i + 1 >= 0 ? &input[static_cast<std::size_t>(i + 1) * ch] : last_frame.data();
    if (i >= 0) {
      const float* left = &input[static_cast<std::size_t>(i) * ch];
      for (std::size_t c = 0; c < ch; ++c) output.push_back(left[c] + (right[c] - left[c]) * frac);
    } else {
      const float* left = last_frame.data();
      for (std::size_t c = 0; c < width; ++c) output.push_back(left[c] + (right[c] - left[c]) * frac);
    }
    pos += ratio;
  }
  pos -= static_cast<double>(frames);
  last_frame.assign(input.begin() + static_cast<std::ptrdiff_t>((frames - 1) * ch),
                    input.begin() + static_cast<std::ptrdiff_t>(frames * ch));
}

}  // namespace quorbel::audio
