#pragma once
// UTF-8 checks for text that arrives from outside (datagrams, link messages, program
// output). Valid means what the standard means: no overlong forms, no surrogates, nothing
// above U+10FFFF, no cut-off sequence.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorbel::support::utf8 {

bool is_valid(std::span<const std::uint8_t> bytes);
bool is_valid(std::string_view text);

// One decoded character and the number of bytes it took.
struct Char {
  char32_t code;
  std::size_t length;
};

// Decodes the character at the start of text, which must be valid UTF-8 from there on;
// nothing at the end of the text or before a malformed sequence.
std::optional<Char> decode_first(std::string_view text);

// The largest cut point <= limit that does not fall inside a character: the cut moves back
// while it sits on a continuation byte (0x80-0xBF).
std::size_t floor_boundary(std::string_view text, std::size_t limit);

}  // namespace quorbel::support::utf8

namespace quorbel::support {

// The same check under the name the settings reader uses.
inline bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

}  // namespace quorbel::support
