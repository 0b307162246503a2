#pragma once
// UTF-8 text helpers for text that arrives from peers: lossy decoding, trimming by the
// Unicode white-space property, dropping control characters, cutting by characters.
// Inputs other than decode_lossy are expected to be valid UTF-8 already.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorbel::support::utf8 {

// Valid UTF-8 from any bytes: each maximal invalid sequence becomes one U+FFFD.
std::string decode_lossy(std::span<const std::uint8_t> bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string trim(std::string_view text);

// Drops C0 controls (U+0000 to U+001F), DEL and C1 controls (U+007F to U+009F).
std::string drop_controls(std::string_view text);

// The first max_chars characters (Unicode scalar values).
std::string take_chars(std::string_view text, std::size_t max_chars);

}  // namespace quorbel::support::utf8
