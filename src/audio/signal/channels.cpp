#include "audio/signal/channels.hpp"

#include <algorithm>

namespace quorbel::audio {
namespace {

constexpr const char* EXPECTED_MODES = "expected one of `auto`, `mono`, `stereo`";

std::optional<ChannelMode> mode_from_text(std::string_view text) {
  if (text == "auto") return ChannelMode::Auto;
  if (text == "mono") return ChannelMode::Mono;
  if (text == "stereo") return ChannelMode::Stereo;
  return std::nullopt;
}

// Front pair plus weighted centre and surrounds; the low-frequency channel (3) is dropped.
// Each side is limited to -1..1 so that a loud centre cannot push the fold past full scale.
std::pair<float, float> fold_to_stereo(const float* frame, unsigned channels) {
  float left = frame[0] + FOLD_WEIGHT * frame[2] + FOLD_WEIGHT * frame[4];
  float right = frame[1] + FOLD_WEIGHT * frame[2] + FOLD_WEIGHT * frame[5];
  if (channels == 8) {
    left += FOLD_WEIGHT * frame[6];
    right += FOLD_WEIGHT * frame[7];
  }
  return {std::clamp(left, -1.0f, 1.0f), std::clamp(right, -1.0f, 1.0f)};
}

}  // namespace

std::string_view channel_mode_text(ChannelMode mode) {
  switch (mode) {
    case ChannelMode::Mono:
      return "mono";
    case ChannelMode::Stereo:
      return "stereo";
    case ChannelMode::Auto:
      break;
  }
  return "auto";
}

unsigned channel_count(ChannelMode mode, std::optional<unsigned> source_channels) {
  switch (mode) {
    case ChannelMode::Mono:
      return 1;
    case ChannelMode::Stereo:
      return 2;
    case ChannelMode::Auto:
      break;
  }
  if (!source_channels) return 1;
  return *source_channels >= 2 ? 2 : 1;
}

void remix(std::span<const float> samples, unsigned in_channels, unsigned out_channels, std::vector<float>& dst) {
  const unsigned c = in_channels == 0 ? 1 : in_channels;
  if (c == out_channels) {
    dst.insert(dst.end(), samples.begin(), samples.end());
    return;
  }
  if (in_channels > 1) {
    const bool fold = c == 6 || c == 8;
    const std::size_t frames = samples.size() / c;
    dst.reserve(dst.size() + frames * (out_channels == 1 ? 1 : 2));
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = &samples[f * c];
      const auto [left, right] = fold ? fold_to_stereo(frame, c) : std::pair{frame[0], frame[1]};
      if (out_channels == 1) {
        dst.push_back((left + right) * 0.5f);
      } else {
        dst.push_back(left);
        dst.push_back(right);
      }
    }
    return;
  }
  dst.reserve(dst.size() + samples.size() * 2);
  for (float s : samples) {
    dst.push_back(s);
    dst.push_back(s);
  }
}

}  // namespace quorbel::audio

namespace quorbel::support::json {

std::expected<audio::ChannelMode, std::string> Codec<audio::ChannelMode>::read(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto mode = audio::mode_from_text(text)) return *mode;
    return std::unexpected("unknown variant `" + text + "`, " + audio::EXPECTED_MODES);
  }
  if (value.is_object() && value.size() == 1) {
    const auto it = value.begin();
    auto mode = audio::mode_from_text(it.key());
    if (!mode) return std::unexpected("unknown variant `" + it.key() + "`, " + audio::EXPECTED_MODES);
    if (!it.value().is_null()) {
      return std::unexpected("invalid type: " + describe(it.value()) + ", expected null for `" + it.key() +
                             "`; " + audio::EXPECTED_MODES);
    }
    return *mode;
  }
  return std::unexpected("invalid type: " + describe(value) + ", " + audio::EXPECTED_MODES);
}

Json Codec<audio::ChannelMode>::write(audio::ChannelMode mode) { return std::string(audio::channel_mode_text(mode)); }

}  // namespace quorbel::support::json
