#pragma once
// Channel layouts: the sender's channel setting and conversion between interleaved layouts.

#include "support/text/json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorbel::audio {

// How many channels a sender captures and sends. Stored as the "channels" member of a
// sender endpoint record; auto by default.
enum class ChannelMode : std::uint8_t {
  Auto = 0,
  Mono = 1,
  Stereo = 2,
};

// "auto", "mono" or "stereo".
std::string_view channel_mode_text(ChannelMode mode);

// The channel count a sender uses: auto follows the source (1 for 0 or 1 channels, 2 for
// two or more, 1 when the source's count is unknown); mono is 1; stereo is 2.
unsigned channel_count(ChannelMode mode, std::optional<unsigned> source_channels);

// 1/sqrt(2) as the nearest 32-bit float: the weight of centre and surround channels in the
// stereo fold.
inline constexpr float FOLD_WEIGHT = 0.70710677f;

// Appends `samples` (interleaved, `in_channels` per frame) converted to `out_channels` to
// `dst`. Equal counts copy; several channels to one average the first two (5.1 and 7.1
// are folded to stereo first); several channels to any other count give stereo (5.1 and
// 7.1 folded, otherwise the first two channels); mono to anything else doubles each sample.
// A trailing partial frame is ignored when frames are reduced. Never fails.
void remix(std::span<const float> samples, unsigned in_channels, unsigned out_channels, std::vector<float>& dst);

}  // namespace quorbel::audio

namespace quorbel::support::json {

// Written as the text of the mode; read from that text (exact, lower case) or from an
// object whose one member is named after the mode and holds null.
template <>
struct Codec<audio::ChannelMode> {
  static std::expected<audio::ChannelMode, std::string> read(const Json& value);
  static Json write(audio::ChannelMode mode);
};

}  // namespace quorbel::support::json
