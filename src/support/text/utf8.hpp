#pragma once
// UTF-8 checks for text that arrives from outside (datagrams, link messages, program
// output). Valid means what the standard means: no overlong forms, no surrogates, nothing
// above U+10FFFF, no cut-off sequence.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// True for the characters of Unicode's White_Space property (ASCII tab to carriage return
// and space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t c);

// text without the white space at both ends; text must be valid UTF-8.
std::string_view trim(std::string_view text);

// Valid UTF-8 from any bytes: each maximal ill-formed subsequence becomes one U+FFFD.
std::string decode_lossy(std::span<const std::uint8_t> bytes);

// C0 controls (U+0000-U+001F), DEL and C1 controls (U+007F-U+009F).
bool is_control(char32_t c);

// text without control characters and without bytes that are not UTF-8, for peer text
// that is logged or shown; at most max_chars characters are kept (counted after the
// dropping), the rest is cut off. The one cleaner of peer text: callers trim on top.
std::string drop_controls(std::string_view text, std::size_t max_chars = SIZE_MAX);

// The first max_chars characters of text (Unicode scalar values, not bytes); text must be
// valid UTF-8.
std::string_view take_chars(std::string_view text, std::size_t max_chars);

}  // namespace quorbel::support::utf8
